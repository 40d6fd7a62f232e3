#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "sources/folder_bounds.hpp"

namespace dederu::sources {

// The files that the DICOMDIR at `dicomdir_path` references and that exist inside
// `bounds` (a record must not hand a file from elsewhere on the machine to the
// PACS, neither by ".." nor through a symbolic link), in record order, as lossy
// UTF-8 paths joined to the DICOMDIR's folder. Fails with
// "DICOMDIR lesen fehlgeschlagen: {reason}" when the file cannot be parsed.
Result<std::vector<std::string>> read_dicomdir_files(const std::string& dicomdir_path,
                                                     const FolderBounds& bounds);

}  // namespace dederu::sources
