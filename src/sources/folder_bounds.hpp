#pragma once

#include <string>

#include "common/file_writer.hpp"

namespace dederu::sources {

// A folder whose tree a scan or an extraction stays in. A medium or a container is
// hostile: a symbolic link on it may point anywhere on the machine, and following
// it out of the folder would hand other files to an import. Links are judged by
// what they lead to once opened, so a link swapped while it is checked leads
// nowhere it may not.
class FolderBounds {
 public:
  // The folder as found by following `folder` now. A folder that cannot be opened,
  // or whose location the system does not tell, contains nothing.
  explicit FolderBounds(const std::string& folder);

  // What `name` in the folder `folder_fd` leads to, symbolic links followed, as a
  // descriptor that only locates it (O_PATH: opening it has no effect on a device or
  // a FIFO); invalid when it does not exist or lies outside the folder.
  UniqueFd open_inside(int folder_fd, const char* name) const;

  // Opens what a located descriptor refers to, for reading.
  static UniqueFd reopen_for_reading(int located_fd, int flags);

 private:
  std::string root_;  // canonical path, empty when unknown
};

}  // namespace dederu::sources
