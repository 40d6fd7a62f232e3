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
      // Fails, and is meant to, while anything is left inside.
      ::unlinkat(fd, entry->d_name, AT_REMOVEDIR);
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
  const auto split = split_final_name(dir);
  if (!split) return fail("Ungültiger Ordnername");
  if (holds_nul(dir.native())) return fail(system_error_text(EINVAL));
  // Opened from its parent by its bare name: "link/" would make the system follow a
  // link in the folder's place whatever the flags.
  UniqueFd parent(::open(split->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    if (errno == ENOENT) return 0U;
    return fail(last_system_error_text());
  }
  const std::string name(split->name);
  UniqueFd folder(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    const int error = errno;
    if (error == ENOENT) return 0U;
    if ((error == ELOOP || error == ENOTDIR) && is_link_at(parent.get(), name)) {
      if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return fail(last_system_error_text());
      return 1U;
    }
    return fail(system_error_text(error));
  }
  const std::uint64_t removed =
      remove_below(std::move(folder), [](const struct stat&) { return true; });
  // Stays while anything below could not be removed.
  ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
  return removed;
}

}  // namespace dederu::files
