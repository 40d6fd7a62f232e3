#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace dederu::files {

// Copies `src` into `dest_dir` under its own final name, replacing a file of that
// name; returns the copy's path as text. `dest_dir` is created first.
Result<std::string> copy_file_to_dir(const std::filesystem::path& src,
                                     const std::filesystem::path& dest_dir);

// Moves `src` into `dest_dir` by renaming, or by copy and delete across file systems.
// A source that cannot be deleted after the copy (a write-protected CD) stays behind.
Result<std::string> move_to_dir(const std::filesystem::path& src,
                                const std::filesystem::path& dest_dir);

// Deletes every file below `dir` last modified more than `days` days ago and removes
// subfolders left empty; returns the number of files deleted. A missing `dir` is 0.
Result<std::uint32_t> cleanup_old_files(const std::filesystem::path& dir, std::uint32_t days);

// The recursive deletion behind cleanup_old_files. Never fails: entries that cannot
// be read, examined or deleted are left. Symbolic links are never followed, so nothing
// outside `folder` is touched; a link whose own time is old is removed like a file.
std::uint32_t delete_older_than(const std::filesystem::path& folder, const struct timespec& cutoff);

}  // namespace dederu::files
