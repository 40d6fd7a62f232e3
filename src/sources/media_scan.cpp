#include "sources/media_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/utf8.hpp"

namespace dederu::sources {
namespace {

// A folder as the file system identifies it, so a symlink loop is recognised
// whatever path leads back into it.
struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

// A folder opened relative to its parent's descriptor: no path is resolved twice,
// and depth is not limited by the length of the full path.
class OpenFolder {
 public:
  OpenFolder(int parent_fd, const char* name) {
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) ::close(fd);
  }
  ~OpenFolder() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  bool ok() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  std::optional<FolderId> id() const {
    struct stat info {};
    if (::fstat(fd(), &info) != 0) return std::nullopt;
    return FolderId{info.st_dev, info.st_ino};
  }
  // The next entry other than "." and "..", or null at the end or on a read error.
  const dirent* next() {
    for (;;) {
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) return nullptr;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return entry;
    }
  }

 private:
  DIR* dir_ = nullptr;
};

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// Whether the entry is a folder once symlinks are followed. The type the listing
// reports spares a status query for plain files and folders.
bool is_folder(int folder_fd, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  struct stat info {};
  return ::fstatat(folder_fd, entry.d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
}

// Files with these extensions are never DICOM on the media we read; skipping them
// saves opening every JPEG or report that comes on the disc.
bool has_skipped_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() < 3 || ext.size() > 4) return false;
  std::array<char, 4> lower{};
  std::transform(ext.begin(), ext.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  const std::string_view e(lower.data(), ext.size());
  return e == "jpg" || e == "jpeg" || e == "png" || e == "xml" || e == "txt" || e == "pdf" ||
         e == "zip";
}

// The size of the file if it carries the Part 10 "DICM" prefix after its 128-byte
// preamble. The size is the one the directory entry reports (a symlink's own), so
// for a plain file the open descriptor answers without another path lookup.
std::optional<std::uint64_t> dicom_file_size(int folder_fd, const dirent& entry) {
  // Non-blocking, so a FIFO on the medium cannot stall the scan; the read fails on it.
  const int fd = ::openat(folder_fd, entry.d_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char magic[4];
  const ssize_t n = ::pread(fd, magic, sizeof magic, 128);
  std::optional<std::uint64_t> size;
  if (n == 4 && std::memcmp(magic, "DICM", 4) == 0) {
    struct stat status {};
    const int rc = entry.d_type == DT_REG
                       ? ::fstat(fd, &status)
                       : ::fstatat(folder_fd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW);
    size = rc == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  }
  ::close(fd);
  return size;
}

class Walker {
 public:
  explicit Walker(std::vector<DicomFileInfo>& list, Job* job = nullptr) : list_(list), job_(job) {}

  std::uint64_t files_seen() const { return seen_; }

  void walk(int parent_fd, const char* name, const std::string& folder) {
    if (cancelled(job_)) return;
    OpenFolder dir(parent_fd, name);
    if (!dir.ok()) return;
    const auto id = dir.id();
    if (!id || std::find(entered_.begin(), entered_.end(), *id) != entered_.end()) return;
    entered_.push_back(*id);
    while (const dirent* entry = dir.next()) {
      if (is_folder(dir.fd(), *entry)) {
        walk(dir.fd(), entry->d_name, join(folder, entry->d_name));
        continue;
      }
      if (job_ != nullptr) {
        if (job_->cancelled()) break;
        job_->report({.phase = "scan", .done = ++seen_, .total = std::nullopt, .name = {}});
      }
      if (has_skipped_extension(entry->d_name)) continue;
      const auto size = dicom_file_size(dir.fd(), *entry);
      if (!size) continue;
      DicomFileInfo info;
      const std::string path = join(folder, entry->d_name);
      info.path = is_valid_utf8(path) ? path : lossy_utf8(path);
      if (is_valid_utf8(entry->d_name)) info.name = entry->d_name;
      info.size = *size;
      list_.push_back(std::move(info));
    }
    entered_.pop_back();
  }

 private:
  std::vector<DicomFileInfo>& list_;
  Job* job_ = nullptr;
  std::uint64_t seen_ = 0;
  // The folders on the way down from the root: entering one of them again is a loop.
  std::vector<FolderId> entered_;
};

bool is_dicomdir_name(std::string_view name) {
  if (name.size() != 8) return false;
  constexpr std::string_view kName = "DICOMDIR";
  for (std::size_t i = 0; i < 8; ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kName[i]) return false;
  }
  return true;
}

std::optional<std::string> search_dicomdir(int parent_fd, const char* name,
                                           const std::string& folder,
                                           std::vector<FolderId>& entered) {
  OpenFolder dir(parent_fd, name);
  if (!dir.ok()) return std::nullopt;
  const auto id = dir.id();
  if (!id || std::find(entered.begin(), entered.end(), *id) != entered.end()) return std::nullopt;
  entered.push_back(*id);
  std::optional<std::string> found;
  while (const dirent* entry = dir.next()) {
    std::string path = join(folder, entry->d_name);
    if (is_folder(dir.fd(), *entry)) {
      found = search_dicomdir(dir.fd(), entry->d_name, path, entered);
      if (found) break;
    } else if (is_dicomdir_name(entry->d_name)) {
      found = std::move(path);
      break;
    }
  }
  entered.pop_back();
  return found;
}

}  // namespace

Result<std::vector<DicomFileInfo>> scan_media_for_dicom(const std::string& path, Job* job) {
  struct stat info {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0)
    return fail("Path does not exist: " + path);
  std::vector<DicomFileInfo> list;
  Walker walker(list, job);
  walker.walk(AT_FDCWD, path.c_str(), path);
  if (cancelled(job)) return fail(std::string(kCancelledText));
  report(job,
         {.phase = "scan", .done = walker.files_seen(), .total = walker.files_seen(), .name = {}},
         true);
  return list;
}

void scan_dir_recursive(const std::string& folder, std::vector<DicomFileInfo>& list) {
  Walker(list).walk(AT_FDCWD, folder.c_str(), folder);
}

std::optional<std::string> find_dicomdir(const std::string& folder) {
  std::vector<FolderId> entered;
  return search_dicomdir(AT_FDCWD, folder.c_str(), folder, entered);
}

}  // namespace dederu::sources
