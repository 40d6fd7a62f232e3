#pragma once

// The size and SHA-256 of a file's content: how a repeated move recognises the file it
// already filed, whatever name or file system it ended up on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace dederu::journal {

struct Fingerprint {
  std::uint64_t size = 0;
  std::string sha256;  // 32 raw bytes

  bool operator==(const Fingerprint&) const = default;
};

// Of an open file, read from its start.
Result<Fingerprint> fingerprint_fd(int fd);

// Of the regular file at `path` (no link followed in its last component); nothing when
// there is none.
Result<std::optional<Fingerprint>> fingerprint_path(const std::filesystem::path& path);

// Whether the regular file at `path` holds exactly these bytes; its size is compared
// before anything is read.
bool holds(const std::filesystem::path& path, const Fingerprint& expected);

// The file in `folder` holding these bytes under `name` or one of the numbered names a
// move gives ("x (2).zip"), up to the free-name limit of filing; nothing when none does.
std::optional<std::filesystem::path> find_filed_copy(const std::filesystem::path& folder,
                                                     const std::string& name,
                                                     const Fingerprint& expected);

}  // namespace dederu::journal
