/*
 * Measures the space an unprivileged writer has left on a file system and formats byte counts for
 * display.
 */
#include "common/free_space.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <limits>

#include "common/system_error.hpp"

namespace dederu {

Result<std::uint64_t> free_bytes(int fd) {
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) return fail(last_system_error_text());
  // f_bavail counts units of f_frsize; f_bsize stands in when that is zero, and the floor of 1
  // keeps the division below defined.
  const auto block = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(info.f_frsize != 0 ? info.f_frsize : info.f_bsize));
  const auto blocks = static_cast<std::uint64_t>(info.f_bavail);
  return blocks > u64_max / block ? u64_max : blocks * block;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::array<const char*, 6> units = {"KB", "MB", "GB", "TB", "PB", "EB"};
  auto value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Example: 1536 gives 1.5 KB; EB is the last unit, however large the value.
  while (value >= 1024.0 && unit + 1 < units.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

}  // namespace dederu
