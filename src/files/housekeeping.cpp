/*
 * Copies, moves and ages out files by path. copy_file_to_dir and move_to_dir both take the final
 * name of `src`, create `dest_dir` and join the two. The move tries a rename first and otherwise
 * falls back to copy_content followed by unlinking the source. copy_content refuses folders,
 * writes nothing when both paths reach one inode, and copies with sendfile or with read and write.
 * cleanup_old_files turns a day count into a cutoff on the realtime clock and hands it to
 * delete_older_than, which walks the tree by path.
 */
#include "files/housekeeping.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <utility>

#include "common/folders.hpp"
#include "common/system_error.hpp"
#include "common/utf8.hpp"
#include "files/final_name.hpp"

namespace dederu::files {
namespace fs = std::filesystem;
namespace {

// The final component of `src` as its new name; nothing when there is none or it is
// not valid UTF-8.
std::optional<std::string> final_component(const fs::path& src) {
  const auto name = final_name(src);
  // Both a path without a final name and a name that is not valid UTF-8 come back as nothing, so
  // callers report them alike.
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  return std::string(*name);
}

// Owns one descriptor and closes it on destruction; a negative value owns nothing.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor over unclosed, so the caller can close it itself and check the result.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Copies the content of `src` to `dest` with the permission bits of `src`. When both
// name the same file, nothing is written: truncating the destination would empty
// the source.
Status copy_content(const fs::path& src, const fs::path& dest) {
  if (holds_nul(src) || holds_nul(dest)) return fail(system_error_text(EINVAL));
  FileDescriptor in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(last_system_error_text());
  struct stat src_info {};
  if (::fstat(in.get(), &src_info) != 0) return fail(last_system_error_text());
  if (S_ISDIR(src_info.st_mode)) return fail(system_error_text(EISDIR));

  // stat follows links, so a destination that is a link or hard link to the source matches on
  // device and inode and is left untouched.
  struct stat dest_info {};
  if (::stat(dest.c_str(), &dest_info) == 0 && dest_info.st_dev == src_info.st_dev &&
      dest_info.st_ino == src_info.st_ino) {
    return {};
  }

  // The mode argument applies only when the file is created.
  FileDescriptor out(
      ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, src_info.st_mode & 07777));
  if (out.get() < 0) return fail(last_system_error_text());
  // An existing destination keeps its old bits through O_CREAT; set them explicitly.
  if (::fchmod(out.get(), src_info.st_mode & 07777) != 0) return fail(last_system_error_text());

  for (;;) {
    // With a null offset, sendfile advances the source's own position, so the read fallback
    // continues from wherever sendfile stopped. Each call moves at most 1 GiB, and 0 means end of
    // file.
    const ssize_t n = ::sendfile(out.get(), in.get(), nullptr, 1 << 30);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) {
        // Not supported for this pair of files: fall back to read and write.
        char buffer[1 << 16];
        for (;;) {
          const ssize_t r = ::read(in.get(), buffer, sizeof buffer);
          if (r == 0) break;
          if (r < 0) {
            if (errno == EINTR) continue;
            return fail(last_system_error_text());
          }
          // A write may take fewer bytes than asked, so it repeats from `done` until all `r` bytes
          // are out.
          for (ssize_t done = 0; done < r;) {
            const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(r - done));
            if (w < 0) {
              if (errno == EINTR) continue;
              return fail(last_system_error_text());
            }
            done += w;
          }
        }
        break;
      }
      return fail(last_system_error_text());
    }
  }
  // Write errors can first surface at close, so its result decides success.
  if (::close(out.release()) != 0) return fail(last_system_error_text());
  return {};
}

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

Result<std::string> copy_file_to_dir(const fs::path& src, const fs::path& dest_dir) {
  const auto name = final_component(src);
  if (!name) return fail("Invalid filename");
  if (auto created = create_folders(dest_dir); !created) return fail(created.error());
  const fs::path dest = dest_dir / *name;
  if (auto copied = copy_content(src, dest); !copied) return fail(copied.error());
  return path_text(dest);
}

Result<std::string> move_to_dir(const fs::path& src, const fs::path& dest_dir) {
  const auto name = final_component(src);
  if (!name) return fail("Ungültiger Dateiname");
  if (auto created = create_folders(dest_dir); !created) return fail(created.error());
  const fs::path dest = dest_dir / *name;
  // A path holding NUL is never renamed, and any failed rename (another file system, for instance)
  // falls through to copy and delete.
  if (!holds_nul(src) && !holds_nul(dest) && ::rename(src.c_str(), dest.c_str()) == 0) {
    return path_text(dest);
  }

  struct stat src_info {};
  struct stat dest_info {};
  // The check needs both paths to exist; on any stat failure the move counts as a different file.
  const bool same_file = ::stat(src.c_str(), &src_info) == 0 &&
                         ::stat(dest.c_str(), &dest_info) == 0 &&
                         src_info.st_dev == dest_info.st_dev && src_info.st_ino == dest_info.st_ino;
  if (auto copied = copy_content(src, dest); !copied) return fail(copied.error());
  // Deleting the source of a copy onto itself would delete the only copy.
  if (!same_file) ::unlink(src.c_str());
  return path_text(dest);
}

Result<std::uint32_t> cleanup_old_files(const fs::path& dir, std::uint32_t days) {
  struct stat info {};
  // A missing or unreadable `dir` counts as nothing to delete rather than a failure.
  if (holds_nul(dir) || ::stat(dir.c_str(), &info) != 0) return 0U;
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return fail("Zeitberechnung fehlgeschlagen");
  // Computed in 64 bits: 30 days gives 2,592,000 seconds, and even the largest day count fits.
  // Only the subtraction from now can overflow.
  const long long span = static_cast<long long>(days) * 86400LL;
  struct timespec cutoff = now;
  if (__builtin_sub_overflow(now.tv_sec, span, &cutoff.tv_sec)) {
    return fail("Zeitberechnung fehlgeschlagen");
  }
  return delete_older_than(dir, cutoff);
}

std::uint32_t delete_older_than(const fs::path& folder, const struct timespec& cutoff) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return 0;
  std::uint32_t deleted = 0;
  // A read error ends the listing just like its end does.
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = folder / entry->d_name;
    struct stat info {};
    // lstat examines a link itself, so a link is never followed into a folder; its own time
    // decides its deletion, as for a file.
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // Recurses through the path once per folder level, summing the deletions from below.
      deleted += delete_older_than(path, cutoff);
      ::rmdir(path.c_str());  // fails, and is meant to, while anything is left inside
      continue;
    }
    // Only entries strictly older than the cutoff go, compared by seconds and then nanoseconds.
    if (earlier(info.st_mtim, cutoff) && ::unlink(path.c_str()) == 0) ++deleted;
  }
  ::closedir(listing);
  return deleted;
}

}  // namespace dederu::files
