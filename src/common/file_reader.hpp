#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"

// The one read loop: what the program reads from a file or a medium comes through
// here, so an interrupted or short read is handled the same way everywhere.
namespace dederu {

// Reads into `out` until it is full or the file ends, and returns how many bytes were
// read: fewer than `out` holds only at the file's end. With an offset it reads from
// there (pread) and leaves the file position as it was.
Result<std::size_t> read_full(int fd, std::span<std::uint8_t> out,
                              std::optional<std::uint64_t> offset = std::nullopt);

// Everything from the file position to the file's end.
Result<std::string> read_to_end(int fd);

}  // namespace dederu
