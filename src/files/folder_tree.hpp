#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/file_writer.hpp"
#include "common/result.hpp"

namespace dederu::files {

// Whether a file (anything that is not a folder, symbolic links included) is to go.
using FileDue = std::function<bool(const struct stat& own_status)>;

// Removes, below the folder open as `folder`, every file for which `due` holds, and
// every subfolder that is empty afterwards (also one that was empty from the start);
// returns the number of files removed. The walk goes by folder descriptors and never
// follows a symbolic link, so a folder swapped for a link while it runs cannot lead it
// anywhere outside. Never fails: what cannot be read, opened or removed stays.
std::uint64_t remove_below(UniqueFd folder, const FileDue& due);

// Removes `dir` and everything below it without following symbolic links; returns the
// number of files removed. A missing `dir` is 0 and a link in its place is removed as
// a link. Entries that cannot be removed stay, and so does `dir` then. Fails with the
// system error text when `dir` cannot be opened for another reason than not existing,
// and with "Ungültiger Ordnername" for a path without a final name (the root, "..").
Result<std::uint64_t> remove_dir_tree(const std::filesystem::path& dir);

}  // namespace dederu::files
