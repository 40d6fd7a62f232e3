#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/file_writer.hpp"
#include "common/result.hpp"

namespace dederu::files {

// Copies `src` into `dest_dir` under its own final name and returns the path used. The
// copy is written beside its name and renamed into place once on disk, so a failed copy
// leaves nothing behind; a name taken by other content makes the copy go under a free
// name beside it ("IM000001 (2)"). `dest_dir` is created first. `src` may have been
// swapped since a scan named it: only a regular file is copied, a symbolic link in its
// place is refused (the system error text), and a FIFO there does not block.
Result<std::string> copy_file_to_dir(const std::filesystem::path& src,
                                     const std::filesystem::path& dest_dir);

// Moves the regular file `src` into `dest_dir` by renaming, or by copy and delete across
// file systems, and returns the path used; names are chosen, and `src` opened, as by the
// copy. The filed file carries the time of filing, so its days in a history or error
// folder count from then. A file whose time cannot be set is copied instead of renamed.
// The source is deleted only once its copy is on disk and the source is unchanged since
// it was opened (same file, size and times, and as many bytes as were copied); a source
// changed meanwhile stays beside its copy and the move fails with a text naming both.
// One that cannot be deleted (a write-protected CD) stays behind.
Result<std::string> move_to_dir(const std::filesystem::path& src,
                                const std::filesystem::path& dest_dir);
// With `flush` later, a rename leaves the flush of `dest_dir` to the caller, who moves
// many files and flushes the folder once (a copy across file systems is flushed as ever).
enum class FolderFlush { now, later };
Result<std::string> move_to_dir(const std::filesystem::path& src,
                                const std::filesystem::path& dest_dir, FolderFlush flush);

// The folders of many moves, each created where missing and opened at its first move and
// kept open for the next: a batch of thousands of files from one folder into another
// neither creates nor opens a folder again for each file. A folder that could not be
// opened is tried again at the next move; at most 64 folders of each side are kept open.
// Kept for one batch: a folder removed meanwhile fails the batch's later moves into it,
// and the files stay where they are.
class MoveFolders {
 public:
  // `dest_dir`, created where missing, open to move files into.
  Result<int> destination(const std::filesystem::path& dest_dir);
  // The folder a file to be moved lies in.
  Result<int> source(const std::filesystem::path& folder);

 private:
  std::map<std::filesystem::path, UniqueFd> destinations_;
  std::map<std::filesystem::path, UniqueFd> sources_;
};
Result<std::string> move_to_dir(const std::filesystem::path& src,
                                const std::filesystem::path& dest_dir, FolderFlush flush,
                                MoveFolders& folders);

// The rename of move_to_dir alone, for a caller that must know whether the move keeps the
// file itself: nothing is moved, and nothing returned, when `src` cannot be renamed into
// `dest_dir` (another file system, one folder reached through two mounts, a time that
// cannot be set), where move_to_dir would copy it. Failures as move_to_dir's.
Result<std::optional<std::string>> rename_to_dir(const std::filesystem::path& src,
                                                 const std::filesystem::path& dest_dir,
                                                 FolderFlush flush = FolderFlush::now);
Result<std::optional<std::string>> rename_to_dir(const std::filesystem::path& src,
                                                 const std::filesystem::path& dest_dir,
                                                 FolderFlush flush, MoveFolders& folders);

// Deletes every file below `dir` last modified more than `days` days ago and removes
// subfolders left empty; returns the number of files deleted. A missing `dir` is 0.
Result<std::uint32_t> cleanup_old_files(const std::filesystem::path& dir, std::uint32_t days);

// The recursive deletion behind cleanup_old_files. Never fails: entries that cannot
// be read, examined or deleted are left. The walk goes by folder descriptors and never
// follows a symbolic link, so nothing outside `folder` is touched, also when a folder
// is swapped for a link while it runs; a link whose own time is old is removed like a
// file.
std::uint32_t delete_older_than(const std::filesystem::path& folder, const struct timespec& cutoff);

}  // namespace dederu::files
