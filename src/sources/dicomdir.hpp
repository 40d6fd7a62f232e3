#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace dederu::sources {

// The files that the DICOMDIR at `dicomdir_path` references and that exist, in
// record order, as lossy UTF-8 paths joined to the DICOMDIR's folder. Fails with
// "DICOMDIR lesen fehlgeschlagen: {reason}" when the file cannot be parsed.
Result<std::vector<std::string>> read_dicomdir_files(const std::string& dicomdir_path);

}  // namespace dederu::sources
