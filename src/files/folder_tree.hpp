#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/file_writer.hpp"
#include "common/result.hpp"

namespace dederu::files {

// Whether a file (anything that is not a folder, symbolic links included) is to go.
using FileDue = std::function<bool(const struct stat& own_status)>;

// What a removal below a folder did.
struct Removal {
  std::uint64_t removed = 0;  // files removed
  // The first entry that was to go and stayed, with the reason, as
  // "\"DICOM/IM1\": Operation not permitted (os error 1)"; empty when none did.
  std::string first_left;
};

// Removes, below the folder open as `folder`, every file for which `due` holds, and
// every subfolder that is empty afterwards (also one that was empty from the start).
// The walk goes by folder descriptors and never follows a symbolic link, so a folder
// swapped for a link while it runs cannot lead it anywhere outside. It takes any depth
// without recursion and with a bounded number of open descriptors; it stops when a
// folder it climbs back to is no longer the one it came down from (the tree was moved).
// What cannot be read, opened or removed stays, and the walk goes on.
Removal remove_below(UniqueFd folder, const FileDue& due);

// Removes `dir` and everything below it, at any depth, without following symbolic
// links; returns the number of files removed. A missing `dir` is 0 and a link in its
// place is removed as a link. When anything stays, `dir` stays too and the removal
// fails with "Ordner {dir} nicht vollständig entfernt: " and the first entry left with
// its reason. Fails with the system error text when `dir` cannot be opened for another
// reason than not existing, and with "Ungültiger Ordnername" for a path without a final
// name (the root, ".."). A `dir` in the work folder is reached through that folder,
// checked again (open_folder_to_change), and fails with its text when it was swapped.
Result<std::uint64_t> remove_dir_tree(const std::filesystem::path& dir);

}  // namespace dederu::files
