#pragma once

// Half-written files of a program run that was killed: every file is first written as a
// hidden temporary file beside its name, which a killed run cannot remove itself.

#include <cstdint>
#include <filesystem>

namespace dederu::journal {

// Removes, at the top level of `folder`, each temporary file of the program
// (".dederu-<pid>-<n>.part") that is a regular file of the user's own and whose process
// no longer runs, and returns how many went. A folder that cannot be read counts 0.
// No link is followed below `folder`.
std::uint32_t remove_stale_parts(const std::filesystem::path& folder);

}  // namespace dederu::journal
