#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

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

}  // namespace dederu
