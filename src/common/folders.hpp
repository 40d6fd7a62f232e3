#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_writer.hpp"
#include "common/result.hpp"

namespace dederu {

// Creates `folder` with every missing parent (`mode` before the file-creation mask; 0700
// for folders that will hold patient data). An existing folder is fine and keeps its
// bits. A failure is the system error text of the mkdir that failed, so a plain file in
// the folder's place reports "File exists", as mkdir itself says, and an empty path "No
// such file or directory". A path holding a NUL byte is "Invalid argument": the system
// would read it only up to the NUL. With `created`, each folder it made is appended
// there, parents before children.
Status create_folders(const std::filesystem::path& folder, mode_t mode = 0777,
                      std::vector<std::filesystem::path>* created = nullptr);

// The name of the program's private work folder, below the folder the settings name for
// temporary files: downloads and extractions for sending are written there.
inline constexpr const char* work_folder_name = "dlx-tmp";

// "Arbeitsordner {work} kann nicht eingerichtet werden: {cause}".
std::string work_folder_unusable(const std::filesystem::path& work, std::string_view cause);

// Opens the work folder `work_folder_name` in the folder open as `parent_fd` (its path
// is `work`, for texts) without following a link, for a command that writes into it;
// with `create_missing`, a missing one is made 0700 first.
// The checks go on the opened folder itself, so nothing can be swapped in between: it
// must be a real folder of the user's own, and it loses any permission bits beyond
// 0700. Fails with "Arbeitsordner {work} ist nicht sicher: er {reason}" (a symbolic
// link, no folder, another user's), else with work_folder_unusable's text.
Result<UniqueFd> open_work_folder_at(int parent_fd, const std::filesystem::path& work,
                                     bool create_missing = false);

// Creates `folder` with its missing parents (each made with exactly `mode`, appended to
// `created` when given) and opens it to write into. A path that runs through a work
// folder ("…/dlx-tmp/…", or the work folder itself) creates it (0700) when missing and
// reaches it by open_work_folder_at, checked on the descriptor the writes go through, and every
// folder below it from its parent's descriptor without following a link: another local user who
// swapped the work folder since it was prepared is not handed what is written. ".." below the work
// folder is refused (EINVAL). Fails with the work folder's text or the system error text of the
// step that failed.
Result<UniqueFd> open_folder_to_write(const std::filesystem::path& folder, mode_t mode,
                                      std::vector<std::filesystem::path>* created = nullptr);

// The existing `folder`, reached as open_folder_to_write reaches it but creating
// nothing, for a command that removes what it holds: a work folder swapped for a link
// to one of the user's folders does not have that folder emptied.
Result<UniqueFd> open_folder_to_change(const std::filesystem::path& folder);

}  // namespace dederu
