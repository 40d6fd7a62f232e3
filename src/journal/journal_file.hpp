#pragma once

// The journal's file beside the settings: only ever the user's own regular file in the
// user's own folder, so that another local user cannot steer what it reads or writes.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "common/file_writer.hpp"
#include "common/result.hpp"

namespace dederu::journal {

inline constexpr const char* journal_file_name = "imports.sqlite";

// Opens the folder the journal lives in, making it (0700) when missing. A symbolic link
// in its place or another user's folder is refused; its bits are narrowed to 0700.
Result<UniqueFd> open_journal_folder(const std::filesystem::path& folder);

// Why the journal's files cannot be used; `damaged` when the files themselves are wrong
// (another user's, a link, not a regular file) rather than the moment (a full disk, too
// many open files).
struct FileTrouble {
  std::string text;
  bool damaged = false;
};
using FileStatus = std::expected<void, FileTrouble>;

// What an error number means for the journal when it is the moment's trouble (a full
// disk, a quota, too many open files, a permission), in words; empty for any other.
std::string moment_reason(int error_number);

// Whether the journal and SQLite's files beside it ("-wal", "-shm") are each absent or a
// regular file of the user's own with no second name; else why not. The user's own file
// that is only read-only (as a restore from a backup leaves it) gets 0600 back.
FileStatus check_journal_files(int folder_fd);

// Creates the journal file 0600 unless it is there, and narrows an existing one to 0600.
FileStatus prepare_journal_file(int folder_fd);

// Moves the journal and SQLite's files beside it out of the way, under a name no file
// has: "imports.damaged-2026-12-13T160800Z.sqlite" (" (2)" and on when taken). Nothing
// is deleted. Returns the journal's new path (or the first file's, when only SQLite's
// files were there).
Result<std::filesystem::path> set_journal_aside(int folder_fd, const std::filesystem::path& folder,
                                                std::chrono::system_clock::time_point now);

// Whether any of the journal's files is there.
bool journal_files_exist(int folder_fd);

}  // namespace dederu::journal
