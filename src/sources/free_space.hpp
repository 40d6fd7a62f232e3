#pragma once

#include <span>

#include "common/free_space.hpp"
#include "common/result.hpp"
#include "sources/zip/zip_archive.hpp"

namespace dederu::sources {

// Refuses a container whose entries, by the sizes their records declare, need more
// than the free space of the file system holding `folder_fd`, less the margin. A
// few hundred bytes can declare gigabytes (a decompression bomb); an entry that
// produces more than it declares fails as damaged while it is read.
Status check_free_space(int folder_fd, std::span<const zip::Entry> entries);

}  // namespace dederu::sources
