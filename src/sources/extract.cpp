#include "sources/extract.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "common/folders.hpp"
#include "common/system_error.hpp"
#include "sources/dicomdir.hpp"
#include "sources/media_scan.hpp"
#include "sources/zip/zip_archive.hpp"

namespace dederu::sources {
namespace {

// Small enough to stay in the CPU cache between decoding, checksumming and writing:
// a 1 MiB buffer measured more than twice the kernel time for the same bytes.
constexpr std::size_t kCopyChunk = 128 * 1024;

// The entry's name with backslashes as folder separators, or nothing when it is
// absolute or its ".." components climb above the output folder.
std::optional<std::string> relative_target(const std::string& name) {
  std::string relative = name;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  if (relative.starts_with('/')) return std::nullopt;
  long depth = 0;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string_view component(relative.data() + start, end - start);
    if (component == "..") {
      if (--depth < 0) return std::nullopt;
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return relative;
}

std::string join(const std::string& folder, const std::string& relative) {
  if (folder.empty() || folder.back() == '/') return folder + relative;
  return folder + "/" + relative;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error_text());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// A temporary file beside the target: renamed over it once the content is
// complete and verified, removed otherwise, so a target is either the whole entry
// or untouched.
class PendingFile {
 public:
  static Result<PendingFile> create(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    const std::string folder = parent_of(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string path =
          join(folder, fmt::format(".dederu-unzip-{}-{}.part", ::getpid(), counter++));
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) return PendingFile(std::move(path), fd);
      if (errno != EEXIST) return fail(last_system_error_text());
    }
    return fail(system_error_text(EEXIST));
  }

  PendingFile(PendingFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(other.fd_.release()), committed_(other.committed_) {
    other.committed_ = true;
  }
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile() {
    if (!committed_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }

  Status commit(const std::string& target) {
    if (::close(fd_.release()) != 0) return fail(last_system_error_text());
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(last_system_error_text());
    committed_ = true;
    return {};
  }

 private:
  PendingFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  FileDescriptor fd_;
  bool committed_ = false;
};

// Whether no file can be created under `target`, because its last component is
// empty, "." or "..". Renaming onto such a name fails with less telling reasons
// (EBUSY, ENOTDIR) than opening it for writing does.
bool names_no_file(std::string_view target) {
  const std::string_view last = target.substr(target.find_last_of('/') + 1);
  return last.empty() || last == "." || last == "..";
}

// Why opening `target` for writing fails; for a name that cannot be a file it
// always does, mostly with "Is a directory".
std::string open_failure(const std::string& target) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return last_system_error_text();
  ::close(fd);
  return system_error_text(EISDIR);
}

// A damaged entry is reported as damaged even when its target cannot be written
// either: once writing fails, the rest is still read and checked, and the write
// error only counts for content that proved sound.
Status write_entry(zip::EntryReader& reader, const std::string& target,
                   std::vector<std::uint8_t>& buffer) {
  Status written;
  std::optional<PendingFile> pending;
  if (target.find('\0') != std::string::npos) {
    // No file system takes such a name; cut at the NUL it would name another file.
    written = fail(system_error_text(EINVAL));
  } else if (names_no_file(target)) {
    written = fail(open_failure(target));
  } else if (auto created = PendingFile::create(target); created) {
    pending.emplace(std::move(*created));
  } else {
    written = fail(std::move(created.error()));
  }
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (!pending) continue;
    if (auto st = write_all(pending->fd(), buffer.data(), *n); !st) {
      written = std::move(st);
      pending.reset();  // on a full disk, gives the space back at once
    }
  }
  if (!pending) return written;
  return pending->commit(target);
}

std::uint64_t file_entries(const zip::Archive& archive) {
  return static_cast<std::uint64_t>(
      std::count_if(archive.entries().begin(), archive.entries().end(),
                    [](const zip::Entry& e) { return !e.is_folder(); }));
}

Status unpack(const std::string& zip_path, const std::string& output_dir, Job* job) {
  if (zip_path.find('\0') != std::string::npos) return fail(system_error_text(EINVAL));
  // Non-blocking, so a FIFO given as the archive cannot wait for a writer forever.
  const int fd = ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(last_system_error_text());
  // Finding the end of the archive is its first read; a file that cannot be
  // positioned (a folder on some file systems, a FIFO) fails with the system's reason.
  if (::lseek(fd, 0, SEEK_END) < 0) {
    const int error = errno;
    ::close(fd);
    return fail(system_error_text(error));
  }
  auto archive = zip::Archive::open(zip::file_source(fd));
  if (!archive) return fail(archive.error());

  std::vector<std::uint8_t> buffer(kCopyChunk);
  const std::uint64_t files = job != nullptr ? file_entries(*archive) : 0;
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    if (cancelled(job)) return fail(std::string(kCancelledText));
    auto reader = archive->open_entry(i);
    if (!reader) return fail(reader.error());
    const zip::Entry& entry = archive->entries()[i];
    const auto relative = relative_target(entry.name);
    if (!relative) {
      return fail(
          fmt::format("ZIP-Eintrag \"{}\" nicht entpackt: der Name ist absolut oder führt aus dem "
                      "Zielordner heraus",
                      entry.name));
    }
    const std::string target = join(output_dir, *relative);
    if (entry.is_folder()) {
      (void)create_folders(target);
      continue;
    }
    (void)create_folders(parent_of(target));
    if (auto st = write_entry(*reader, target, buffer); !st) return st;
    ++written;
    report(job, {.phase = "extract", .done = written, .total = files, .name = {}},
           written == files);
  }
  return {};
}

std::vector<std::string> scanned_paths(const std::string& folder) {
  std::vector<DicomFileInfo> found;
  scan_dir_recursive(folder, found);
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (auto& info : found) paths.push_back(std::move(info.path));
  return paths;
}

}  // namespace

Result<std::vector<std::string>> extract_dicom_zip(const std::string& zip_path,
                                                   const std::string& output_dir, Job* job) {
  if (auto st = create_folders(output_dir); !st) return fail(st.error());
  if (auto st = unpack(zip_path, output_dir, job); !st) return fail(st.error());

  const auto dicomdir = find_dicomdir(output_dir);
  if (!dicomdir) return scanned_paths(output_dir);
  auto referenced = read_dicomdir_files(*dicomdir);
  if (!referenced) return fail(referenced.error());
  if (referenced->empty()) return scanned_paths(output_dir);
  return std::move(*referenced);
}

}  // namespace dederu::sources
