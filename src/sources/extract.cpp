#include "sources/extract.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <future>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/file_writer.hpp"
#include "common/system_error.hpp"
#include "sources/commit_pool.hpp"
#include "sources/decode_pool.hpp"
#include "sources/dicomdir.hpp"
#include "sources/file_identity.hpp"
#include "sources/folder_bounds.hpp"
#include "sources/free_space.hpp"
#include "sources/media_scan.hpp"
#include "sources/output_folder.hpp"
#include "sources/zip/zip_archive.hpp"

namespace dederu::sources {
namespace {

// Small enough to stay in the CPU cache between decoding, checksumming and writing:
// a 1 MiB buffer measured more than twice the kernel time for the same bytes.
constexpr std::size_t copy_chunk = 128 * 1024;

// Extracted files hold patient data: readable by the user alone.
constexpr mode_t file_mode = 0600;

// Threads that put entries into place. They wait on the disk, not on the CPU.
constexpr unsigned commit_threads = 8;

// Folder levels an entry may lie below the output folder. A study's files lie a few
// levels deep; a name of tens of thousands of levels fits in a few kilobytes, and
// every tool that walks the tree afterwards pays for each level.
constexpr std::size_t max_entry_folders = 64;

// Where an entry goes below the output folder: its folders, with "." and empty
// components dropped and ".." resolved against the folders before it, and its last
// component. The last component is empty, "." or ".." for a name that can only
// ever be a folder.
struct EntryTarget {
  std::vector<std::string> folders;
  std::string leaf;
};

std::string outside_text(const std::string& name) {
  return fmt::format(
      "ZIP-Eintrag \"{}\" nicht entpackt: der Name ist absolut oder führt aus dem Zielordner "
      "heraus",
      name);
}

// Refuses a name that is absolute, whose ".." components climb above the output
// folder, or that lies more than max_entry_folders deep. Backslashes separate
// folders as slashes do.
Result<EntryTarget> entry_target(const std::string& name) {
  std::string relative = name;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  if (relative.starts_with('/')) return fail(outside_text(name));
  EntryTarget target;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = relative.find('/', start);
    std::string component = relative.substr(start, end - start);
    if (end == std::string::npos) {
      target.leaf = std::move(component);
      break;
    }
    start = end + 1;
    if (component == "..") {
      if (target.folders.empty()) return fail(outside_text(name));
      target.folders.pop_back();
    } else if (!component.empty() && component != ".") {
      target.folders.push_back(std::move(component));
    }
  }
  if (target.leaf == "..") {
    if (target.folders.empty()) return fail(outside_text(name));
    target.folders.pop_back();
    target.leaf.pop_back();  // "." names the folder as ".." did
  }
  if (target.folders.size() > max_entry_folders) {
    return fail(fmt::format("ZIP-Eintrag \"{}\" nicht entpackt: er liegt mehr als {} Ordner tief",
                            name, max_entry_folders));
  }
  return target;
}

std::string folder_path(const std::string& output, const std::vector<std::string>& folders) {
  std::string path = output;
  for (const auto& folder : folders) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += folder;
  }
  return path;
}

// One entry on its way into place: the file its content goes to, not yet named.
struct EntryFile {
  std::string folder;
  std::string leaf;
  Status opened;                       // why the entry cannot be written, if it cannot
  std::optional<PendingFile> pending;  // none when it cannot
};

// What decoding an entry came to.
struct DecodedEntry {
  Status status;  // the entry's failure: damaged content first, then a failed write
  EntryFile file;
};

// A damaged entry is reported as damaged even when its target cannot be written
// either: once writing fails, the rest is still read and checked, and the write
// error only counts for content that proved sound.
DecodedEntry decode_entry(zip::EntryReader& reader, EntryFile file,
                          std::span<std::uint8_t> buffer) {
  Status written = std::move(file.opened);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) {
      file.pending.reset();
      return {fail(std::move(n.error())), std::move(file)};
    }
    if (*n == 0) break;
    if (!file.pending) continue;
    if (auto st = file.pending->write(buffer.data(), *n); !st) {
      written = std::move(st);
      file.pending.reset();  // on a full disk, gives the space back at once
    }
  }
  if (!file.pending) return {std::move(written), std::move(file)};
  return {{}, std::move(file)};
}

// Entries decode side by side and are put into place in container order: the first
// failure in that order ends the unpacking, as it would one entry at a time, and
// entries of one name take their places in that order. At most a few entries per
// decoding thread are under way, each with its thread's buffer.
class EntryPipeline {
 public:
  EntryPipeline(unsigned workers, CommitPool& commits, Job* job, std::uint64_t files)
      : commits_(commits), job_(job), files_(files), window_(workers), pool_(workers, copy_chunk) {}

  void add(zip::EntryReader reader, EntryFile file) {
    in_flight_.push_back(pool_.submit(
        DecodePool<DecodedEntry>::Task([reader = std::move(reader), file = std::move(file)](
                                           std::span<std::uint8_t> buffer) mutable {
          return decode_entry(reader, std::move(file), buffer);
        })));
    if (in_flight_.size() > window_) hand_on_front();
  }

  // Hands every entry under way on to be put into place.
  void drain() {
    while (!in_flight_.empty() && failure_) hand_on_front();
  }

  // The first failure in container order among the entries handed on.
  const Status& status() const { return failure_; }

  // The files handed on to be put into place, as the file system knows them: a rename
  // keeps a file's identity, so these are the files this container wrote, whatever
  // name each took.
  const std::unordered_set<FileIdentity, FileIdentityHash>& written() const {
    return written_files_;
  }

 private:
  void hand_on_front() {
    auto decoded = in_flight_.front().get();
    in_flight_.pop_front();
    if (!failure_) return;
    if (!decoded.status) {
      failure_ = std::move(decoded.status);
      return;
    }
    auto& file = decoded.file;
    struct stat info {};
    if (::fstat(file.pending->fd(), &info) != 0) {
      failure_ = fail(last_system_error_text());
      return;
    }
    written_files_.insert(FileIdentity::of(info));
    commits_.submit(file.folder + '/' + file.leaf, std::move(*file.pending), file.leaf);
    ++written_;
    report(job_, {.phase = "extract", .done = written_, .total = files_, .name = {}},
           written_ == files_);
  }

  CommitPool& commits_;
  Job* job_;
  std::uint64_t files_;
  std::uint64_t written_ = 0;
  std::size_t window_;
  Status failure_;
  std::deque<std::future<DecodedEntry>> in_flight_;
  std::unordered_set<FileIdentity, FileIdentityHash> written_files_;
  // Last, so that its threads finish the entries under way before the rest goes.
  DecodePool<DecodedEntry> pool_;
};

// The folder of the previous entry stays open: a container's entries mostly come
// folder by folder, and each one would otherwise walk down from the output folder.
// Before another folder is walked to, every earlier entry is put into place: an
// entry that makes a folder must find the files that came before it, as the
// container orders them.
class EntryFolders {
 public:
  EntryFolders(const OutputFolder& output, CommitPool& commits, EntryPipeline& pipeline)
      : output_(output), commits_(commits), pipeline_(pipeline) {}

  Result<int> open(const std::vector<std::string>& folders, std::string_view entry_name) {
    if (folders.empty()) return output_.fd();
    if (!cached_.valid() || folders != cached_folders_) {
      cached_ = UniqueFd();
      pipeline_.drain();
      commits_.wait_idle();
      auto folder = output_.subfolder(folders, entry_name);
      if (!folder) return fail(folder.error());
      cached_ = std::move(*folder);
      cached_folders_ = folders;
    }
    return cached_.get();
  }

 private:
  const OutputFolder& output_;
  CommitPool& commits_;
  EntryPipeline& pipeline_;
  std::vector<std::string> cached_folders_;
  UniqueFd cached_;
};

// The file an entry's content goes to; a name taken by a file of other content keeps
// that file, and the entry goes under a free name beside it when it is put into place.
EntryFile entry_file(const std::string& name, const EntryTarget& target, EntryFolders& folders,
                     const OutputFolder& output) {
  EntryFile file{folder_path(output.path(), target.folders), target.leaf, {}, std::nullopt};
  if (name.find('\0') != std::string::npos) {
    // No file system takes such a name; cut at the NUL it would name another file.
    file.opened = fail(system_error_text(EINVAL));
  } else if (auto folder_fd = folders.open(target.folders, name); !folder_fd) {
    file.opened = fail(std::move(folder_fd.error()));
  } else if (target.leaf.empty() || target.leaf == ".") {
    file.opened = fail(system_error_text(EISDIR));
  } else if (auto created = PendingFile::create_at(*folder_fd, file.folder, file_mode, true);
             created) {
    file.pending.emplace(std::move(*created));
  } else {
    file.opened = fail(std::move(created.error()));
  }
  return file;
}

// Threads that decode entries: every core, or as many as DEDERU_EXTRACT_WORKERS says
// (tests compare one with several).
unsigned decode_threads() {
  constexpr unsigned most = 64;
  if (const char* set = std::getenv("DEDERU_EXTRACT_WORKERS"); set != nullptr) {
    unsigned n = 0;
    const std::string_view text(set);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error == std::errc{} && end == text.data() + text.size() && n >= 1) {
      return std::min(n, most);
    }
  }
  return std::clamp(std::thread::hardware_concurrency(), 1U, most);
}

Result<zip::Archive> open_archive(const std::string& zip_path) {
  if (zip_path.find('\0') != std::string::npos) return fail(system_error_text(EINVAL));
  // Non-blocking, so a FIFO given as the archive cannot wait for a writer forever.
  UniqueFd fd(::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(last_system_error_text());
  auto source = zip::file_source(std::move(fd));
  if (!source) return fail(std::move(source.error()));
  return zip::Archive::open(std::move(*source));
}

std::uint64_t file_entries(const zip::Archive& archive) {
  return static_cast<std::uint64_t>(
      std::count_if(archive.entries().begin(), archive.entries().end(),
                    [](const zip::Entry& e) { return !e.is_folder(); }));
}

using WrittenFiles = std::unordered_set<FileIdentity, FileIdentityHash>;

// A failure ends the unpacking; the entries before it stay written. One found while
// putting a file into place is reported before a later entry's, and the few
// entries already handed over by then may stay written too. On success, `written`
// holds the files the container wrote.
Status unpack(const zip::Archive& archive, const OutputFolder& output, Job* job,
              WrittenFiles& written) {
  const std::uint64_t files = job != nullptr ? file_entries(archive) : 0;
  CommitPool commits(commit_threads);
  EntryPipeline pipeline(decode_threads(), commits, job, files);
  EntryFolders folders(output, commits, pipeline);
  // A failure of this entry comes after those of the entries before it.
  const auto failed = [&commits, &pipeline](Status failure) {
    pipeline.drain();
    if (!pipeline.status()) failure = pipeline.status();
    if (auto committed = commits.finish(); !committed) return committed;
    return failure;
  };
  for (std::size_t i = 0; i < archive.entries().size(); ++i) {
    if (commits.failed() || !pipeline.status()) return failed({});
    if (cancelled(job)) return failed(fail(std::string(cancelled_text)));
    auto reader = archive.open_entry(i);
    if (!reader) return failed(fail(reader.error()));
    const zip::Entry& entry = archive.entries()[i];
    const auto target = entry_target(entry.name);
    if (!target) return failed(fail(target.error()));
    if (entry.is_folder()) {
      // A folder that cannot be made is no failure yet: an entry written into it is.
      if (entry.name.find('\0') == std::string::npos)
        (void)folders.open(target->folders, entry.name);
      continue;
    }
    pipeline.add(std::move(*reader), entry_file(entry.name, *target, folders, output));
  }
  auto done = failed({});
  written = pipeline.written();
  return done;
}

// First the files that the DICOMDIRs name, DICOMDIR by DICOMDIR in path order, each
// in record order; then the DICOM files that none of them names, in walk order. A
// container may hold several media (CD1/DICOMDIR, CD2/DICOMDIR) or a DICOMDIR that
// lists only part of it: a file left out here never reaches the PACS, and its
// container would still be filed as sent. Each file is listed once, whatever
// names or links lead to it. Only the files this container wrote count, its DICOMDIRs
// included: whatever else lies below the folder (left by an earlier run, or put there
// by someone else) belongs to no study of this container.
Result<std::vector<std::string>> dicom_files_in(const std::string& folder,
                                                const WrittenFiles& written, Job* job) {
  auto contents = list_folder_contents(folder);
  if (!contents) return fail(std::move(contents.error()));
  std::sort(contents->dicomdirs.begin(), contents->dicomdirs.end());
  const FolderBounds bounds(folder);
  std::unordered_set<FileIdentity, FileIdentityHash> listed;
  std::vector<std::string> files;
  const auto ours = [&written](const FileIdentity& identity) { return written.contains(identity); };
  for (const auto& dicomdir : contents->dicomdirs) {
    struct stat info {};
    if (::lstat(dicomdir.c_str(), &info) != 0 || !ours(FileIdentity::of(info))) continue;
    auto named = read_dicomdir_files(dicomdir, bounds, job);
    if (!named) return fail(std::move(named.error()));
    for (auto& file : *named) {
      if (ours(file.identity) && listed.insert(file.identity).second) {
        files.push_back(std::move(file.path));
      }
    }
  }
  for (auto& file : contents->dicom_files) {
    if (ours(file.identity) && listed.insert(file.identity).second) {
      files.push_back(std::move(file.path));
    }
  }
  return files;
}

}  // namespace

Result<std::vector<std::string>> extract_dicom_zip(const std::string& zip_path,
                                                   const std::string& output_dir, Job* job) {
  auto output = OutputFolder::open(output_dir);
  if (!output) return fail(output.error());
  auto archive = open_archive(zip_path);
  if (!archive) return fail(archive.error());
  if (auto room = check_free_space(output->fd(), archive->entries()); !room) {
    output->remove_created();
    return fail(room.error());
  }
  WrittenFiles written;
  if (auto st = unpack(*archive, *output, job, written); !st) return fail(st.error());
  return dicom_files_in(output_dir, written, job);
}

}  // namespace dederu::sources
