#pragma once

// What a repeated move recognises the file it already filed by, whatever name it ended up
// under: the size and SHA-256 of its content, or, for a move that renames within one file
// system and so keeps the file itself, its size and identity (device and inode), which
// costs no read of its content.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace dederu::journal {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

struct Fingerprint {
  std::uint64_t size = 0;
  std::string sha256;  // 32 raw bytes; empty when the file is known by its identity
  std::optional<FileIdentity> identity;

  bool operator==(const Fingerprint&) const = default;
};

// Of an open file, read from its start.
Result<Fingerprint> fingerprint_fd(int fd);

// Of the regular file at `path` (no link followed in its last component); nothing when
// there is none.
Result<std::optional<Fingerprint>> fingerprint_path(const std::filesystem::path& path);

// What to record of `src` before a move into `dest_dir`: its identity and size when the
// two lie on one file system (`dest_dir`, or the nearest folder above it that exists, as
// the move creates it), where the move renames it; else the fingerprint of its content.
// Nothing when there is no `src`. Recognising the file by its identity holds only if the
// move really renames it: the caller falls back to its content when it does not.
Result<std::optional<Fingerprint>> move_fingerprint(const std::filesystem::path& src,
                                                    const std::filesystem::path& dest_dir);

// Whether the regular file at `path` is the one fingerprinted: the same file of that size
// for an identity, else exactly these bytes (its size is compared before anything is read).
bool holds(const std::filesystem::path& path, const Fingerprint& expected);

// The file in `folder` that `holds` the fingerprint under `name` or one of the numbered names a
// move gives ("x (2).zip"), up to the free-name limit of filing; nothing when none does.
std::optional<std::filesystem::path> find_filed_copy(const std::filesystem::path& folder,
                                                     const std::string& name,
                                                     const Fingerprint& expected);

}  // namespace dederu::journal
