#pragma once

// Half-written files of a program run that was killed: every file is first written as a
// hidden temporary file beside its name, which a killed run cannot remove itself.

#include <cstdint>
#include <filesystem>

namespace dederu::journal {

// Folders below the named one that the sweep looks into; the media import files into
// the folders a medium had, which are seldom deeper.
inline constexpr unsigned stale_part_depth = 16;

// Removes, in `folder` and the folders below it up to `stale_part_depth` levels, each
// temporary file of the program (".dederu-<pid>-<n>.part") that is a regular file of the
// user's own and whose process no longer runs, and returns how many went. No link is
// followed below `folder`; what cannot be read is passed over.
std::uint32_t remove_stale_parts(const std::filesystem::path& folder);

}  // namespace dederu::journal
