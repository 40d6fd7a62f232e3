#pragma once

#include <string>
#include <vector>

#include "common/job.hpp"
#include "common/result.hpp"
#include "sources/file_identity.hpp"
#include "sources/folder_bounds.hpp"

namespace dederu::sources {

// A file that a DICOMDIR record names: its path as a lossy UTF-8 text joined to the
// DICOMDIR's folder, and the file it led to, so that a file named twice is known.
struct NamedFile {
  std::string path;
  FileIdentity identity;
};

// The files that the DICOMDIR at `dicomdir_path` references and that exist inside
// `bounds` (a record must not hand a file from elsewhere on the machine to the
// PACS, neither by ".." nor through a symbolic link), in record order. Fails with
// "DICOMDIR lesen fehlgeschlagen: {reason}" when the file cannot be parsed or holds
// more than max_dicomdir_records records, and with "Abgebrochen" once the job is
// cancelled. Reading takes time in proportion to the file's records.
Result<std::vector<NamedFile>> read_dicomdir_files(const std::string& dicomdir_path,
                                                   const FolderBounds& bounds, Job* job = nullptr);

}  // namespace dederu::sources
