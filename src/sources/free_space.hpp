#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"
#include "sources/zip/zip_archive.hpp"

namespace dederu::sources {

// Room kept free on the output folder's file system: an extraction must not fill a
// disk that the system and the practice's other programs still write to.
inline constexpr std::uint64_t free_space_margin = 64ull << 20;

// Refuses a container whose entries, by the sizes their records declare, need more
// than the free space of the file system holding `folder_fd`, less the margin. A
// few hundred bytes can declare gigabytes (a decompression bomb); an entry that
// produces more than it declares fails as damaged while it is read.
Status check_free_space(int folder_fd, std::span<const zip::Entry> entries);

// A byte count for people, as the page shows sizes: "1023 B", "1.0 KB", "12.5 MB",
// then "GB" up to "EB".
std::string size_text(std::uint64_t bytes);

}  // namespace dederu::sources
