/*
 * Adds up the uncompressed sizes the entries declare and compares the sum with the target file
 * system's free space, less the kept margin.
 */
#include "sources/free_space.hpp"

#include <fmt/format.h>

#include <limits>

namespace dederu::sources {

Status check_free_space(int folder_fd, std::span<const zip::Entry> entries) {
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t needed = 0;
  for (const auto& entry : entries) {
    // Zip64 sizes reach 2^64; the sum saturates instead of wrapping to a small number.
    needed =
        entry.uncompressed_size > u64_max - needed ? u64_max : needed + entry.uncompressed_size;
  }
  // When nothing is declared, free space is never queried, so an empty container passes even where
  // it cannot be read.
  if (needed == 0) return {};
  auto free = free_bytes(folder_fd);
  if (!free) return fail(std::move(free.error()));
  if (needed <= usable_beside_margin(*free)) return {};
  return fail(fmt::format(
      "ZIP-Container nicht entpackt: sein Inhalt braucht {}, im Zielordner sind nur {} frei, "
      "davon müssen {} frei bleiben",
      size_text(needed), size_text(*free), size_text(free_space_margin)));
}

}  // namespace dederu::sources
