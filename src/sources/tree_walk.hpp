#pragma once

#include <functional>
#include <string>

#include "common/file_writer.hpp"
#include "common/result.hpp"

namespace dederu::sources {

// A regular file met by the walk: a plain entry of its folder, or the file a
// symbolic link inside the walked folder leads to. Valid during the call that
// receives it.
struct FileRef {
  int folder_fd;
  const char* name;
  const std::string& folder_path;
  int located_fd;  // the link's target, -1 for a plain entry

  // Non-blocking and without a controlling terminal, so nothing on a medium can
  // stall the scan; a plain entry swapped for a link in the meantime is not opened.
  UniqueFd open_for_reading(int extra_flags) const;
  std::string path() const {
    std::string out;
    path_into(out);
    return out;
  }
  // The same into a buffer that keeps its capacity from file to file.
  void path_into(std::string& out) const;
};

// Called for each regular file; returning true ends the walk.
using FileVisit = std::function<bool(const FileRef&)>;

// Walks the tree below `root` depth first, in the order the file system lists the
// entries, and passes each regular file to `visit`. A folder is walked once however
// many links lead into it, and a link is followed only to what lies inside `root`.
// Devices, FIFOs and sockets are passed over unopened, as are folders and files that
// cannot be opened. Any depth is walked with a few dozen descriptors. Fails only when
// the system has no descriptor or memory left to open a folder with, naming it: its
// files would otherwise be left out without a word.
Status walk_tree(const std::string& root, const FileVisit& visit);

// Whether a failed open (its errno) means the process or system ran out of
// descriptors or memory, rather than that this one file or folder cannot be opened.
bool out_of_resources(int error_number);

// "Ordner nicht vollständig durchsucht: {path}: {reason}", for such a failure at `path`.
std::string not_searched_text(const std::string& path, int error_number);

}  // namespace dederu::sources
