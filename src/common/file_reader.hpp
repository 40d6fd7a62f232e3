#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "common/file_writer.hpp"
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

// A regular file opened for reading, with its status as of the open.
struct RegularFile {
  UniqueFd fd;
  struct stat info {};
};

// Opens a path that a scan or a listing named earlier, for reading. Between the scan
// and now the file may have been swapped: a symbolic link in its last component is
// refused ("Too many levels of symbolic links", ELOOP) instead of followed, the open
// does not block (a FIFO in the file's place would hang the caller), and anything but
// a regular file is refused (EISDIR for a folder, EINVAL for the rest). The descriptor
// returned blocks again. Failures are the system error text.
Result<RegularFile> open_regular_file(const std::filesystem::path& path);
// The same for `name` in the folder open as `folder_fd`.
Result<RegularFile> open_regular_file_at(int folder_fd, const std::string& name);

}  // namespace dederu
