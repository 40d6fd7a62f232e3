#pragma once

#include <filesystem>
#include <string>

#include "common/file_writer.hpp"
#include "common/result.hpp"

namespace dederu::files {

// Makes `{parent_dir}/dlx-tmp` the program's private work folder and returns its path:
// `parent_dir` is created with its parents if missing, "dlx-tmp" with mode 0700. An
// existing "dlx-tmp" must be a real folder (not a symbolic link) owned by the user; it
// loses any permission bits beyond 0700. Anything else is refused with a text naming
// the folder and the reason, since another local user could otherwise read or steer
// what is extracted there.
Result<std::string> prepare_work_dir(const std::filesystem::path& parent_dir);

// Whether `folder` names a work folder ("{parent_dir}/dlx-tmp").
bool is_work_folder(const std::filesystem::path& folder);

// Opens the work folder `folder` for a command that writes into it, without following
// a link in its place, and checks on that descriptor what prepare_work_dir checked:
// the folder could have been swapped since. Fails with the same texts.
Result<UniqueFd> open_work_folder(const std::filesystem::path& folder);

}  // namespace dederu::files
