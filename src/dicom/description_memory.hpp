#pragma once

// What the headers of recently read files said, kept for the same process: a scan reads
// every header of a medium, and the import that follows reads them again to record what
// each file is. A file is known again only at the path it was read from and only while
// its status (device, inode, size, modification and change time, as the journal's own
// file check compares them) is the one it had when it was read; any change reads it anew.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

#include "dicom/file_description.hpp"

namespace dederu::dicom {

// Enough for the largest media seen (20,000 images of a study) with room to spare; a
// medium with more files reads those beyond it again, as without this memory.
inline constexpr std::size_t max_remembered_descriptions = 40000;
// And at most this many bytes in all, so that headers of long texts from a hostile medium
// cannot make it large: a real header's entry takes about 1.5 KB.
inline constexpr std::size_t max_remembered_bytes = std::size_t{64} * 1024 * 1024;
inline constexpr std::size_t max_remembered_entry_bytes = std::size_t{8} * 1024;

// What was read of the file at `path` with status `info`, when it is unchanged since.
std::optional<FileDescription> remembered_description(const std::string& path,
                                                      const struct stat& info);

// Remembers what was read of the file at `path` whose status was `info` before it was
// read. Past max_remembered_descriptions or max_remembered_bytes the oldest is forgotten.
void remember_description(const std::string& path, const struct stat& info,
                          const FileDescription& description);

}  // namespace dederu::dicom
