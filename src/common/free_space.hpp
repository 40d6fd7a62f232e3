#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace dederu {

// Room kept free on a file system that studies are written to: an extraction or a
// download must not fill a disk that the system and the practice's other programs
// still write to.
inline constexpr std::uint64_t free_space_margin = 64ull << 20;

// The bytes an unprivileged writer may still use on the file system holding `fd`.
// Fails with the system error text.
Result<std::uint64_t> free_bytes(int fd);

// What of `free` may be filled: all but the margin.
inline std::uint64_t usable_beside_margin(std::uint64_t free) {
  return free > free_space_margin ? free - free_space_margin : 0;
}

// A byte count for people, as the page shows sizes: "1023 B", "1.0 KB", "12.5 MB",
// then "GB" up to "EB".
std::string size_text(std::uint64_t bytes);

}  // namespace dederu
