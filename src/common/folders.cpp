#include "common/folders.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/system_error.hpp"

namespace dederu {
namespace {

bool is_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Status create_folders(const std::filesystem::path& folder, mode_t mode,
                      std::vector<std::filesystem::path>* created) {
  // The system would read the path only up to a NUL: another folder than the one named.
  if (folder.native().find('\0') != std::string::npos) return fail(system_error_text(EINVAL));
  const auto made = [&] {
    if (::mkdir(folder.c_str(), mode) != 0) return false;
    if (created != nullptr) created->push_back(folder);
    return true;
  };
  if (made()) return {};
  int error = errno;
  if (error == ENOENT) {
    // "a/b/" has the parent "a/b": step past trailing separators to the real parent.
    const auto parent =
        folder.has_filename() ? folder.parent_path() : folder.parent_path().parent_path();
    if (!parent.empty() && parent != folder) {
      if (auto parents = create_folders(parent, mode, created); !parents) return parents;
      if (made()) return {};
      error = errno;
    }
  }
  if (is_folder(folder)) return {};
  return fail(system_error_text(error));
}

}  // namespace dederu
