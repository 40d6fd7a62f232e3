/*
 * Moves finished content under its final name without overwriting other data. PendingFile creates
 * a hidden .part file in the target folder, and commit runs flush (fsync, close), place and
 * sync_placed in that order. place and the rename functions share place_by_rule: replace renames
 * over the name, while keep_others tries the name and then numbered names through
 * rename_no_replace, overwriting only a file that same_content finds byte-equal. A NameSeries
 * carries the highest number used from one search to the next, and a failed flush or place removes
 * the temporary file.
 */
#include "common/file_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/file_reader.hpp"
#include "common/system_error.hpp"
#include "common/utf8.hpp"

namespace dederu {
namespace fs = std::filesystem;
namespace {

// A name taken by files of other content this many times is given up on: no real
// folder holds ten thousand different files of one name.
constexpr unsigned max_numbered_names = 10000;

// Whether `a_name` in `a_fd` and `b_name` in `b_fd` are regular files of the same
// bytes. Anything unreadable, or not a regular file, counts as other content: the
// safe answer when in doubt is to keep it.
bool same_content(int a_fd, const std::string& a_name, int b_fd, const std::string& b_name) {
  // O_NOFOLLOW and O_NONBLOCK keep a link or a FIFO under either name from being followed or
  // hanging the comparison; the S_ISREG check then rejects it.
  UniqueFd a(::openat(a_fd, a_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  UniqueFd b(::openat(b_fd, b_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!a.valid() || !b.valid()) return false;
  struct stat a_info {};
  struct stat b_info {};
  if (::fstat(a.get(), &a_info) != 0 || ::fstat(b.get(), &b_info) != 0) return false;
  if (!S_ISREG(a_info.st_mode) || !S_ISREG(b_info.st_mode)) return false;
  // The same device and inode are one file, for instance a hard link, and so equal without reading
  // a byte.
  if (a_info.st_dev == b_info.st_dev && a_info.st_ino == b_info.st_ino) return true;
  if (a_info.st_size != b_info.st_size) return false;
  std::array<std::uint8_t, 64 * 1024> a_bytes{};
  std::array<std::uint8_t, 64 * 1024> b_bytes{};
  // Both files are read on from their positions in steps of at most 64 KiB: a 100000-byte pair is
  // compared as 65536, then 34464 bytes. A file shrunk since fstat gives a short read and counts
  // as different.
  for (auto left = static_cast<std::uint64_t>(a_info.st_size); left > 0;) {
    const std::size_t n = left < a_bytes.size() ? static_cast<std::size_t>(left) : a_bytes.size();
    const auto a_read = read_full(a.get(), std::span(a_bytes).first(n));
    const auto b_read = read_full(b.get(), std::span(b_bytes).first(n));
    if (!a_read || !b_read || *a_read != n || *b_read != n) return false;
    if (std::memcmp(a_bytes.data(), b_bytes.data(), n) != 0) return false;
    left -= n;
  }
  return true;
}

// Puts `from` under `to` unless `to` exists. Returns 0, or the errno: EEXIST when the
// name is taken. File systems without RENAME_NOREPLACE get a hard link (which never
// replaces either), and those without hard links a check right before the rename.
int rename_no_replace(int from_fd, const char* from, int to_fd, const char* to) {
  // RENAME_NOREPLACE makes the check and the rename one step, so a file appearing in between is
  // not overwritten.
  if (::renameat2(from_fd, from, to_fd, to, RENAME_NOREPLACE) == 0) return 0;
  // Only errors that mean the file system lacks the flag fall through; EEXIST and real failures
  // return here.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // linkat refuses a taken name with EEXIST; once the link exists, removing the old name completes
  // the move.
  if (::linkat(from_fd, from, to_fd, to, 0) == 0) {
    ::unlinkat(from_fd, from, 0);
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
  struct stat info {};
  // Any entry under the name counts as taken, a dangling link included, since the check does not
  // follow links.
  if (::fstatat(to_fd, to, &info, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_fd, from, to_fd, to) == 0 ? 0 : errno;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The descriptor held is closed before the other's is taken, so assignment does not leak one;
    // self-assignment is skipped because it would close the descriptor being kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  return std::exchange(fd_, -1);
}

Status UniqueFd::close() {
  if (fd_ < 0) return {};
  // release runs first, so the object is empty even when close fails; EINTR is taken as success
  // and not retried.
  if (::close(release()) != 0 && errno != EINTR) return fail(last_system_error_text());
  return {};
}

Status write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error_text());
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<UniqueFd> open_folder(const fs::path& folder, bool follow_link) {
  if (holds_nul(folder.native())) return fail(system_error_text(EINVAL));
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), flags));
  if (!fd.valid()) return fail(last_system_error_text());
  return fd;
}

Result<UniqueFd> open_folder_at(int parent_fd, const std::string& name) {
  if (holds_nul(name)) return fail(system_error_text(EINVAL));
  UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(last_system_error_text());
  return fd;
}

bool is_link_at(int folder_fd, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(info.st_mode);
}

Status sync_folder(int folder_fd) {
  // Some file systems cannot flush a folder (EINVAL); the rename is then as safe as
  // they make it.
  if (::fsync(folder_fd) != 0 && errno != EINVAL && errno != EROFS) {
    return fail(last_system_error_text());
  }
  return {};
}

std::string numbered_name(std::string_view name, unsigned n) {
  const auto dot = name.rfind('.');
  // Without a usable extension the number goes at the end: ".profile" gives ".profile (2)".
  // "study.tar.gz" splits at the last dot, giving "study.tar (2).gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return fmt::format("{} ({})", name, n);
  }
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

namespace {

// rename_into_place without flushing the folder afterwards.
Result<fs::path> place_by_rule(int from_fd, const std::string& from_name, int to_fd,
                               const fs::path& to_folder, std::string_view name,
                               Placement placement, NameSeries* series) {
  if (holds_nul(from_name) || holds_nul(name)) return fail(system_error_text(EINVAL));
  std::string candidate(name);
  if (placement == Placement::replace) {
    if (::renameat(from_fd, from_name.c_str(), to_fd, candidate.c_str()) != 0) {
      return fail(last_system_error_text());
    }
  } else {
    unsigned n = 1;
    for (;;) {
      if (n > max_numbered_names) {
        return fail(
            fmt::format("Kein freier Name für \"{}\" in {}: dort liegen schon {} Dateien "
                        "dieses Namens",
                        lossy_utf8(name), path_text(to_folder), max_numbered_names));
      }
      // The first try is the name itself, so numbering begins at "(2)" and "(1)" never appears.
      if (n > 1) candidate = numbered_name(name, n);
      const int error = rename_no_replace(from_fd, from_name.c_str(), to_fd, candidate.c_str());
      if (error == 0) break;
      if (error != EEXIST) return fail(system_error_text(error));
      // A byte-equal file under the taken name is overwritten, so filing the same file twice
      // leaves one copy.
      if (same_content(from_fd, from_name, to_fd, candidate)) {
        if (::renameat(from_fd, from_name.c_str(), to_fd, candidate.c_str()) != 0) {
          return fail(last_system_error_text());
        }
        break;
      }
      // After the name itself, a series jumps to its last number: with last 7 the tries are the
      // name, "(7)", "(8)", and so on. Without a series, or after a numbered try, n rises by one.
      n = n == 1 && series != nullptr ? std::max(2U, series->last) : n + 1;
    }
    // n is the number just used (1 for the name itself), so last only grows and the series' next
    // search starts there.
    if (series != nullptr) series->last = std::max(series->last, n);
  }
  return to_folder / candidate;
}

}  // namespace

Result<fs::path> rename_into_place(int from_fd, const std::string& from_name, int to_fd,
                                   const fs::path& to_folder, std::string_view name,
                                   Placement placement, NameSeries* series) {
  auto placed = place_by_rule(from_fd, from_name, to_fd, to_folder, name, placement, series);
  if (!placed) return placed;
  // The folder is flushed only after a successful placement; if that flush fails, the failure is
  // reported although the file already has its name.
  if (auto synced = sync_folder(to_fd); !synced) return fail(synced.error());
  return placed;
}

Result<fs::path> rename_into_place_unflushed(int from_fd, const std::string& from_name, int to_fd,
                                             const fs::path& to_folder, std::string_view name,
                                             Placement placement) {
  return place_by_rule(from_fd, from_name, to_fd, to_folder, name, placement, nullptr);
}

Result<PendingFile> PendingFile::create(const fs::path& folder, mode_t mode, bool exact_mode) {
  auto folder_fd = open_folder(folder);
  if (!folder_fd) return fail(folder_fd.error());
  return create_at(folder_fd->get(), folder, mode, exact_mode);
}

Result<PendingFile> PendingFile::create_at(int folder_fd, const fs::path& folder, mode_t mode,
                                           bool exact_mode) {
  // The duplicate gives the PendingFile its own folder descriptor, so the caller may close its
  // descriptor at any time.
  UniqueFd own_folder(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!own_folder.valid()) return fail(last_system_error_text());
  // The counter is shared across threads and, with the process id, keeps this process's names
  // apart; O_EXCL catches a name left by another process or an earlier run.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = fmt::format(".dederu-{}-{}.part", ::getpid(), counter++);
    UniqueFd file(::openat(own_folder.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.valid()) {
      // Without exact_mode, the creation mask trims the bits: 0666 under mask 022 gives 0644.
      // fchmod sets them exactly.
      if (exact_mode && ::fchmod(file.get(), mode) != 0) {
        const std::string error = last_system_error_text();
        ::unlinkat(own_folder.get(), name.c_str(), 0);
        return fail(error);
      }
      return PendingFile(std::move(own_folder), folder, std::move(name), std::move(file));
    }
    // Only a taken name is retried, up to 100 times in all; any other open error ends the
    // attempts.
    if (errno != EEXIST) return fail(last_system_error_text());
  }
  return fail(system_error_text(EEXIST));
}

// Exchanging temp_name_ leaves the moved-from object with an empty name, so its destructor unlinks
// nothing.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      folder_path_(std::move(other.folder_path_)),
      temp_name_(std::exchange(other.temp_name_, std::string())),
      file_(std::move(other.file_)) {}

PendingFile::~PendingFile() {
  discard();
}

void PendingFile::discard() {
  file_ = UniqueFd();
  // The empty name marks a file already placed or discarded, so a second discard or the destructor
  // does nothing more.
  if (!temp_name_.empty() && folder_.valid()) ::unlinkat(folder_.get(), temp_name_.c_str(), 0);
  temp_name_.clear();
}

Status PendingFile::flush() {
  // An empty name means the file was already placed or discarded, so there is nothing left to
  // flush.
  if (temp_name_.empty()) return fail(system_error_text(EBADF));
  if (!file_.valid()) return {};  // flushed before
  if (::fsync(file_.get()) != 0) {
    const std::string error = last_system_error_text();
    discard();
    return fail(error);
  }
  // close can report a late write error, which counts as a failed flush and discards the file.
  if (auto closed = file_.close(); !closed) {
    discard();
    return closed;
  }
  return {};
}

Result<fs::path> PendingFile::place(std::string_view name, Placement placement,
                                    NameSeries* series) {
  if (auto flushed = flush(); !flushed) return fail(flushed.error());
  // The temporary file and its target share one folder, so this rename never crosses file systems.
  auto placed = place_by_rule(folder_.get(), temp_name_, folder_.get(), folder_path_, name,
                              placement, series);
  if (!placed) {
    discard();
    return placed;
  }
  // Clearing the name hands the file over to its final name, so discard and the destructor no
  // longer unlink it.
  temp_name_.clear();
  return placed;
}

Status PendingFile::sync_placed() {
  return sync_folder(folder_.get());
}

Result<fs::path> PendingFile::commit(std::string_view name, Placement placement,
                                     NameSeries* series) {
  auto placed = place(name, placement, series);
  if (!placed) return placed;
  if (auto synced = sync_placed(); !synced) return fail(synced.error());
  return placed;
}

Result<fs::path> write_file(const fs::path& folder, std::string_view name,
                            std::span<const std::uint8_t> bytes, mode_t mode, Placement placement,
                            bool exact_mode) {
  auto pending = PendingFile::create(folder, mode, exact_mode);
  if (!pending) return fail(pending.error());
  if (auto written = pending->write(bytes.data(), bytes.size()); !written) {
    return fail(written.error());
  }
  // If the write failed, the PendingFile is destroyed on return, and its destructor removes the
  // temporary file.
  return pending->commit(name, placement);
}

}  // namespace dederu
