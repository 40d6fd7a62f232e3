/*
 * Deletes files below a folder whose modification time lies strictly before a cutoff taken `days`
 * back from the real-time clock, and reports how many went.
 */
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include "common/file_writer.hpp"
#include "files/folder_tree.hpp"
#include "files/housekeeping.hpp"

namespace dederu::files {
namespace {

// Strictly earlier: a file stamped exactly at the cutoff is kept.
bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

Result<std::uint32_t> cleanup_old_files(const std::filesystem::path& dir, std::uint32_t days) {
  struct stat info {};
  // A folder that is absent, or a path that holds a NUL, counts as nothing deleted rather than as
  // an error.
  if (holds_nul(dir.native()) || ::stat(dir.c_str(), &info) != 0) return 0U;
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return fail("Zeitberechnung fehlgeschlagen");
  // The widest `days` gives about 3.7e14 seconds, so the product fits in a long long.
  const long long span = static_cast<long long>(days) * 86400LL;
  struct timespec cutoff = now;
  // Guards the subtraction against wrapping when the span reaches past the clock's range.
  if (__builtin_sub_overflow(now.tv_sec, span, &cutoff.tv_sec)) {
    return fail("Zeitberechnung fehlgeschlagen");
  }
  return delete_older_than(dir, cutoff);
}

std::uint32_t delete_older_than(const std::filesystem::path& folder,
                                const struct timespec& cutoff) {
  // The folder itself is the one the settings name, link or not; below it nothing is
  // followed.
  auto opened = open_folder(folder);
  // A folder that cannot be opened likewise deletes nothing.
  if (!opened) return 0;
  const std::uint64_t deleted = remove_below(std::move(*opened), [&](const struct stat& info) {
                                  return earlier(info.st_mtim, cutoff);
                                }).removed;
  // The count is clamped, so more than 4294967295 removals reports that maximum.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(deleted, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace dederu::files
