#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace dederu::files {

// Makes `{parent_dir}/dlx-tmp` the program's private work folder and returns its path:
// `parent_dir` is created with its parents if missing, "dlx-tmp" with mode 0700. An
// existing "dlx-tmp" must be a real folder (not a symbolic link) owned by the user; it
// loses any permission bits beyond 0700. Anything else is refused with a text naming
// the folder and the reason, since another local user could otherwise read or steer
// what is extracted there.
Result<std::string> prepare_work_dir(const std::filesystem::path& parent_dir);

}  // namespace dederu::files
