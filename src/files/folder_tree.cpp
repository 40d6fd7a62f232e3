#include "files/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "common/folders.hpp"
#include "common/system_error.hpp"
#include "common/utf8.hpp"
#include "files/final_name.hpp"

namespace dederu::files {
namespace {

// Folders held open at once. A tree from a container may be 21,000 folders deep; the
// walk keeps only the deepest few open and goes back up to the others through "..",
// checked to lead to the folder it left.
constexpr std::size_t open_folders_limit = 16;

// A failing entry's path is shown up to this many bytes, its end kept: a deep tree's
// would fill the screen.
constexpr std::size_t shown_path_limit = 240;

// The names in a folder, read whole, so the folder need not stay open while the walk is
// below it.
Result<std::vector<std::string>> list_names(int folder_fd) {
  // A listing takes its descriptor and reads from that descriptor's position: it gets
  // one of its own.
  UniqueFd own(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return fail(last_system_error_text());
  DIR* listing = ::fdopendir(own.get());
  if (listing == nullptr) return fail(last_system_error_text());
  own.release();  // closed with the listing
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return fail(system_error_text(error));
  return names;
}

// One folder of the walk: its entries are read once and taken in listing order.
struct Level {
  UniqueFd fd;  // closed while the walk is far below
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // in the folder above; empty for the top
  std::vector<std::string> entries;
  std::size_t next = 0;
};

// Removes what `due` selects below one folder, without recursion: the stack of levels
// lives on the heap and holds at most `open_folders_limit` descriptors.
class TreeRemoval {
 public:
  explicit TreeRemoval(const FileDue& due) : due_(due) {}

  Removal run(UniqueFd top) {
    struct stat info {};
    if (::fstat(top.get(), &info) != 0) return left_over({}, last_system_error_text());
    auto entries = list_names(top.get());
    if (!entries) return left_over({}, entries.error());
    levels_.push_back(Level{std::move(top), info.st_dev, info.st_ino, {}, std::move(*entries), 0});
    open_ = 1;
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.entries.size()) {
        if (!leave()) break;
        continue;
      }
      const std::string name = level.entries[level.next++];
      visit(level.fd.get(), name);
    }
    return std::move(outcome_);
  }

 private:
  void visit(int folder_fd, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note_left(name, last_system_error_text());
      return;
    }
    if (S_ISDIR(info.st_mode)) {
      // Opened without following: a folder swapped for a link since the fstatat is
      // refused here instead of being walked, and goes as what it is now.
      UniqueFd sub(
          ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) {
        enter(std::move(sub), name);
        return;
      }
      const int error = errno;
      if ((error != ELOOP && error != ENOTDIR) ||
          ::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (error != ENOENT) note_left(name, system_error_text(error));
        return;
      }
    }
    // unlinkat removes the entry itself: a link goes as a link, and a folder swapped
    // in meanwhile is refused (EISDIR).
    if (!due_(info)) return;
    if (::unlinkat(folder_fd, name.c_str(), 0) == 0) {
      ++outcome_.removed;
    } else if (errno != ENOENT) {
      note_left(name, last_system_error_text());
    }
  }

  void enter(UniqueFd folder, const std::string& name) {
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) {
      note_left(name, last_system_error_text());
      return;
    }
    auto entries = list_names(folder.get());
    if (!entries) {
      note_left(name, entries.error());
      return;
    }
    if (open_ == open_folders_limit) {
      // The open levels are always the deepest ones: close the highest of them.
      levels_[levels_.size() - open_].fd = UniqueFd();
      --open_;
    }
    levels_.push_back(
        Level{std::move(folder), info.st_dev, info.st_ino, name, std::move(*entries), 0});
    ++open_;
  }

  // Done with the deepest level: back to the folder above, and the finished folder goes
  // when it is empty now. False when the way back up is not the way down.
  bool leave() {
    Level done = std::move(levels_.back());
    levels_.pop_back();
    if (levels_.empty()) return true;
    Level& above = levels_.back();
    if (!above.fd.valid()) {
      // Through ".." of the folder just walked, which must be the folder it was entered
      // from: had the tree been moved meanwhile, its names would lead elsewhere.
      UniqueFd up(::openat(done.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat info {};
      if (!up.valid() || ::fstat(up.get(), &info) != 0 || info.st_dev != above.device ||
          info.st_ino != above.inode) {
        levels_.push_back(std::move(done));
        note_left({}, "wurde während des Entfernens verschoben");
        return false;
      }
      above.fd = std::move(up);
      ++open_;
    }
    done.fd = UniqueFd();
    --open_;
    // Fails, and is meant to, while anything is left inside.
    if (::unlinkat(above.fd.get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        errno != ENOTEMPTY && errno != EEXIST) {
      note_left(done.name, last_system_error_text());
    }
    return true;
  }

  // Records the first entry that stays although it should go: `name` in the deepest
  // level (or that level itself when empty).
  void note_left(const std::string& name, std::string_view reason) {
    if (!outcome_.first_left.empty()) return;
    std::string path;
    for (std::size_t i = 1; i < levels_.size(); ++i) {
      if (!path.empty()) path += '/';
      path += levels_[i].name;
    }
    if (!name.empty()) {
      if (!path.empty()) path += '/';
      path += name;
    }
    outcome_ = left_over(path, reason);
  }

  Removal left_over(std::string_view path, std::string_view reason) {
    if (path.empty()) return Removal{outcome_.removed, std::string(reason)};
    std::string shown(path);
    if (shown.size() > shown_path_limit) {
      const auto cut = shown.find('/', shown.size() - shown_path_limit);
      shown = "…" + (cut == std::string::npos ? shown.substr(shown.size() - shown_path_limit)
                                              : shown.substr(cut));
    }
    return Removal{outcome_.removed, fmt::format("\"{}\": {}", lossy_utf8(shown), reason)};
  }

  const FileDue& due_;
  std::vector<Level> levels_;
  std::size_t open_ = 0;
  Removal outcome_;
};

}  // namespace

Removal remove_below(UniqueFd folder, const FileDue& due) {
  return TreeRemoval(due).run(std::move(folder));
}

Result<std::uint64_t> remove_dir_tree(const std::filesystem::path& dir) {
  const auto split = split_final_name(dir);
  if (!split) return fail("Ungültiger Ordnername");
  if (holds_nul(dir.native())) return fail(system_error_text(EINVAL));
  struct stat named {};
  if (::stat(split->folder.c_str(), &named) != 0 && errno == ENOENT) return 0U;
  // Opened from its parent by its bare name: "link/" would make the system follow a
  // link in the folder's place whatever the flags. A parent in the work folder is
  // reached through that folder, checked again.
  auto parent = open_folder_to_change(split->folder);
  if (!parent) return fail(std::move(parent.error()));
  const std::string name(split->name);
  UniqueFd folder(
      ::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    const int error = errno;
    if (error == ENOENT) return 0U;
    if ((error == ELOOP || error == ENOTDIR) && is_link_at(parent->get(), name)) {
      if (::unlinkat(parent->get(), name.c_str(), 0) != 0) return fail(last_system_error_text());
      return 1U;
    }
    return fail(system_error_text(error));
  }
  const Removal removal = remove_below(std::move(folder), [](const struct stat&) { return true; });
  // The folder's own removal is the proof that nothing is left below it.
  if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    const std::string cause =
        removal.first_left.empty() ? last_system_error_text() : removal.first_left;
    return fail(fmt::format("Ordner {} nicht vollständig entfernt: {}", path_text(dir), cause));
  }
  return removal.removed;
}

}  // namespace dederu::files
