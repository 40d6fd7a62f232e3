/*
 * An RAII guard that makes a test file impossible to delete or rename for its lifetime. It uses a
 * read-only parent folder for non-root users and the immutable inode flag for root. The destructor
 * undoes only what the constructor managed to apply. It resets the folder to 0755 rather than to
 * its earlier mode. active() lets a test skip when the protection could not be set, and copying is
 * deleted so the undo runs once.
 */
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace dederu::files {

// Makes a file undeletable and unrenamable, as on a write-protected medium: the
// immutable attribute for root, a read-only folder for everyone else.
class WriteProtected {
 public:
  explicit WriteProtected(const std::filesystem::path& file) : file_(file) {
    if (::geteuid() != 0) {
      folder_ = file.parent_path();
      active_ = ::chmod(folder_.c_str(), 0555) == 0;
      return;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    // The comma expression sets the immutable bit only after GETFLAGS succeeded, so the file's
    // other flags are written back unchanged.
    active_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
              (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) ::close(fd);
  }
  WriteProtected(const WriteProtected&) = delete;
  WriteProtected& operator=(const WriteProtected&) = delete;
  ~WriteProtected() {
    if (!active_) return;
    // A non-empty folder_ marks the non-root path chosen in the constructor.
    if (!folder_.empty()) {
      ::chmod(folder_.c_str(), 0755);
      return;
    }
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  bool active() const { return active_; }

 private:
  std::filesystem::path file_;
  std::filesystem::path folder_;
  bool active_ = false;
};

}  // namespace dederu::files
