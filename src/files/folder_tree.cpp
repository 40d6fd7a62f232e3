#include "files/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/system_error.hpp"
#include "files/final_name.hpp"

namespace dederu::files {

std::uint64_t remove_below(UniqueFd folder, const FileDue& due) {
  DIR* listing = ::fdopendir(folder.get());
  if (listing == nullptr) return 0;
  folder.release();  // closed with the listing
  const int fd = ::dirfd(listing);
  std::uint64_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // Opened without following: a folder swapped for a link since the fstatat is
      // refused here instead of being walked.
      UniqueFd subfolder(
          ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (subfolder.valid()) removed += remove_below(std::move(subfolder), due);
      ::unlinkat(fd, entry->d_name,
                 AT_REMOVEDIR);  // fails, and is meant to, while anything is left
      continue;
    }
    // unlinkat removes the entry itself: a link goes as a link, and a folder swapped in
    // meanwhile is refused (EISDIR).
    if (due(info) && ::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

Result<std::uint64_t> remove_dir_tree(const std::filesystem::path& dir) {
  if (!final_name(dir)) return fail("Ungültiger Ordnername");
  if (holds_nul(dir)) return fail(system_error_text(EINVAL));
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    const int error = errno;
    if (error == ENOENT) return 0U;
    struct stat info {};
    if ((error == ELOOP || error == ENOTDIR) && ::lstat(dir.c_str(), &info) == 0 &&
        S_ISLNK(info.st_mode)) {
      if (::unlink(dir.c_str()) != 0) return fail(last_system_error_text());
      return 1U;
    }
    return fail(system_error_text(error));
  }
  const std::uint64_t removed =
      remove_below(std::move(folder), [](const struct stat&) { return true; });
  ::rmdir(dir.c_str());  // stays while anything below could not be removed
  return removed;
}

}  // namespace dederu::files
