#include "sources/free_space.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <array>
#include <limits>

#include "common/system_error.hpp"

namespace dederu::sources {

Status check_free_space(int folder_fd, std::span<const zip::Entry> entries) {
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t needed = 0;
  for (const auto& entry : entries) {
    // Zip64 sizes reach 2^64; the sum saturates instead of wrapping to a small number.
    needed =
        entry.uncompressed_size > u64_max - needed ? u64_max : needed + entry.uncompressed_size;
  }
  if (needed == 0) return {};
  struct statvfs info {};
  if (::fstatvfs(folder_fd, &info) != 0) return fail(last_system_error_text());
  const auto block = static_cast<std::uint64_t>(info.f_frsize != 0 ? info.f_frsize : info.f_bsize);
  const auto blocks = static_cast<std::uint64_t>(info.f_bavail);
  const std::uint64_t free = blocks > u64_max / block ? u64_max : blocks * block;
  const std::uint64_t usable = free > free_space_margin ? free - free_space_margin : 0;
  if (needed <= usable) return {};
  return fail(fmt::format(
      "ZIP-Container nicht entpackt: sein Inhalt braucht {}, im Zielordner sind nur {} frei, "
      "davon müssen {} frei bleiben",
      size_text(needed), size_text(free), size_text(free_space_margin)));
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::array<const char*, 6> units = {"KB", "MB", "GB", "TB", "PB", "EB"};
  auto value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < units.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

}  // namespace dederu::sources
