#include "sources/media_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/ascii.hpp"
#include "common/file_writer.hpp"
#include "common/utf8.hpp"
#include "dicom/part10_header.hpp"
#include "sources/folder_bounds.hpp"

namespace dederu::sources {
namespace {

// A folder as the file system identifies it, whatever path or link leads into it.
struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

struct FolderIdHash {
  std::size_t operator()(const FolderId& id) const {
    return std::hash<ino_t>()(id.inode) ^ (std::hash<dev_t>()(id.device) << 1);
  }
};

std::string join(const std::string& folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// A regular file met by the walk: a plain entry of its folder, or the file a
// symbolic link inside the walked folder leads to.
struct FileRef {
  int folder_fd;
  const char* name;
  const std::string& folder_path;
  int located_fd;  // the link's target, -1 for a plain entry

  // Non-blocking and without a controlling terminal, so nothing on a medium can
  // stall the scan; a plain entry swapped for a link in the meantime is not opened.
  UniqueFd open_for_reading(int extra_flags) const {
    const int flags = O_NONBLOCK | O_NOCTTY | extra_flags;
    if (located_fd >= 0) return FolderBounds::reopen_for_reading(located_fd, flags);
    return UniqueFd(::openat(folder_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags));
  }
  std::string path() const {
    std::string out;
    path_into(out);
    return out;
  }
  // The same into a buffer that keeps its capacity from file to file.
  void path_into(std::string& out) const {
    out.assign(folder_path);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
  }
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Depth first, in the order the file system lists the entries. A folder is walked
// once per walk however many links lead into it (a chain of folders with two links
// to the next would otherwise double the work at every level), and a link is
// followed only to what lies inside the walked folder. Devices, FIFOs and sockets
// are no files to read: they are passed over unopened. `Visit` is called for each
// regular file and returns true to end the walk.
template <typename Visit>
class TreeWalk {
 public:
  TreeWalk(const std::string& root, Visit& visit) : root_(root), bounds_(root), visit_(visit) {}

  void run() {
    if (root_.find('\0') != std::string::npos) return;
    UniqueFd folder(
        ::open(root_.empty() ? "." : root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) walk(std::move(folder), root_);
  }

 private:
  bool walk(UniqueFd folder, const std::string& path) {
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) return false;
    if (!visited_.insert(FolderId{info.st_dev, info.st_ino}).second) return false;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(folder.get()));
    if (!dir) return false;
    folder.release();
    const int fd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (visit_entry(fd, *entry, path)) return true;
    }
    return false;
  }

  bool visit_entry(int fd, const dirent& entry, const std::string& path) {
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
      type = IFTODT(info.st_mode);
    }
    switch (type) {
      case DT_DIR: {
        UniqueFd sub(::openat(fd, entry.d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return sub.valid() && walk(std::move(sub), join(path, entry.d_name));
      }
      case DT_REG:
        return visit_(FileRef{fd, entry.d_name, path, -1});
      case DT_LNK:
        return visit_link(fd, entry, path);
      default:
        return false;
    }
  }

  bool visit_link(int fd, const dirent& entry, const std::string& path) {
    const UniqueFd target = bounds_.open_inside(fd, entry.d_name);
    struct stat info {};
    if (!target.valid() || ::fstat(target.get(), &info) != 0) return false;
    if (S_ISDIR(info.st_mode)) {
      UniqueFd sub(::openat(target.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      return sub.valid() && walk(std::move(sub), join(path, entry.d_name));
    }
    return S_ISREG(info.st_mode) && visit_(FileRef{fd, entry.d_name, path, target.get()});
  }

  const std::string& root_;
  FolderBounds bounds_;
  Visit& visit_;
  std::unordered_set<FolderId, FolderIdHash> visited_;
};

// Files with these extensions are never DICOM on the media we read; skipping them
// saves opening every JPEG or report that comes on the disc.
bool has_skipped_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() < 3 || ext.size() > 4) return false;
  for (const std::string_view skipped : {"jpg", "jpeg", "png", "xml", "txt", "pdf", "zip"}) {
    if (equal_ignoring_ascii_case(ext, skipped)) return true;
  }
  return false;
}

// Whether the file carries the Part 10 "DICM" prefix after its 128-byte preamble;
// then passes it on, its size read from the descriptor already open.
// Unlike the send, only after the preamble: it is what picks DICOM out of a medium's files.
class DicomCollector {
 public:
  DicomCollector(const DicomFileVisitor& visit, Job* job) : visit_(visit), job_(job) {}

  std::uint64_t files_seen() const { return seen_; }

  // True ends the walk: the job was cancelled.
  bool operator()(const FileRef& file) {
    if (job_ != nullptr) {
      if (job_->cancelled()) return true;
      job_->report({.phase = "scan", .done = ++seen_, .total = std::nullopt, .name = {}});
    }
    if (has_skipped_extension(file.name)) return false;
    const UniqueFd fd = open(file);
    if (!fd.valid()) return false;
    std::array<char, dicom::part10_prefix.size()> magic{};
    if (::pread(fd.get(), magic.data(), magic.size(), dicom::part10_preamble_size) !=
            static_cast<ssize_t>(magic.size()) ||
        !dicom::is_part10_prefix(magic.data())) {
      return false;
    }
    // The end of a regular file is its size; seeking there costs less than a full
    // status query, which counts on a medium of many thousand images.
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    file.path_into(path_);
    if (!is_valid_utf8(path_)) path_ = lossy_utf8(path_);
    const std::string_view name = file.name;
    visit_(FoundDicomFile{.path = path_,
                          .name = is_valid_utf8(name) ? name : std::string_view(),
                          .size = end >= 0 ? static_cast<std::uint64_t>(end) : 0});
    return false;
  }

 private:
  // Looking at a medium leaves its files' access times as they were, and saves the
  // kernel updating them on every read. Only the files' owner may ask for that: on the
  // first refusal the scan goes on without asking.
  UniqueFd open(const FileRef& file) {
    if (keep_access_times_) {
      UniqueFd fd = file.open_for_reading(O_NOATIME);
      if (fd.valid() || errno != EPERM) return fd;
      keep_access_times_ = false;
    }
    return file.open_for_reading(0);
  }

  const DicomFileVisitor& visit_;
  Job* job_ = nullptr;
  std::uint64_t seen_ = 0;
  std::string path_;
  bool keep_access_times_ = true;
};

// Keeps each file the walk passes on as a record of its own.
DicomFileVisitor append_to(std::vector<DicomFileInfo>& list) {
  return [&list](const FoundDicomFile& file) {
    list.push_back(DicomFileInfo{
        .path = std::string(file.path), .name = std::string(file.name), .size = file.size});
  };
}

bool is_dicomdir_name(std::string_view name) {
  return equal_ignoring_ascii_case(name, "DICOMDIR");
}

}  // namespace

Status visit_media_dicom_files(const std::string& path, Job* job, const DicomFileVisitor& visit) {
  struct stat info {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0)
    return fail("Path does not exist: " + path);
  DicomCollector collect(visit, job);
  TreeWalk(path, collect).run();
  if (cancelled(job)) return fail(std::string(cancelled_text));
  report(job,
         {.phase = "scan", .done = collect.files_seen(), .total = collect.files_seen(), .name = {}},
         true);
  return {};
}

Result<std::vector<DicomFileInfo>> scan_media_for_dicom(const std::string& path, Job* job) {
  std::vector<DicomFileInfo> list;
  auto done = visit_media_dicom_files(path, job, append_to(list));
  if (!done) return fail(std::move(done.error()));
  return list;
}

void scan_dir_recursive(const std::string& folder, std::vector<DicomFileInfo>& list) {
  const DicomFileVisitor visit = append_to(list);
  DicomCollector collect(visit, nullptr);
  TreeWalk(folder, collect).run();
}

std::optional<std::string> find_dicomdir(const std::string& folder) {
  std::optional<std::string> found;
  auto match = [&found](const FileRef& file) {
    if (!is_dicomdir_name(file.name)) return false;
    found = file.path();
    return true;
  };
  TreeWalk(folder, match).run();
  return found;
}

}  // namespace dederu::sources
