#include "sources/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/system_error.hpp"
#include "common/utf8.hpp"
#include "sources/file_identity.hpp"
#include "sources/folder_bounds.hpp"

namespace dederu::sources {
namespace {

// Folders the walk keeps open at once. A tree deeper than this walks on: the
// shallowest folders give up their descriptors and are opened again through ".."
// on the way back up.
constexpr std::size_t max_open_folders = 32;
// Folders entered through a symbolic link keep their parent open (".." leads back to
// where the link's target lies, not to the link). A link met beyond this many is
// passed over: its target lies inside the walked folder, where the walk meets it
// under its own path.
constexpr std::size_t max_link_levels = 64;

void join_into(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// One folder on the way down from the root.
struct Frame {
  // Entries not yet visited, once the folder gave up its listing: offsets of
  // NUL-terminated names in `names`, and their types.
  struct HeldEntry {
    std::size_t name_offset;
    unsigned char type;
  };

  std::unique_ptr<DIR, DirCloser> dir;  // the listing, read as the walk goes
  UniqueFd fd;                          // the folder once `dir` is gone; invalid while evicted
  std::vector<HeldEntry> held;
  std::string names;
  std::size_t next_held = 0;
  FileIdentity id;
  std::size_t parent_path_size = 0;
  bool via_link = false;
  bool pinned = false;  // a child entered through a link lies below it

  bool is_open() const { return dir != nullptr || fd.valid(); }
  int folder_fd() const { return dir ? ::dirfd(dir.get()) : fd.get(); }

  // The next entry other than "." and "..", or false at the end of the listing.
  bool next(const char*& name, unsigned char& type) {
    if (dir) {
      while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view n = entry->d_name;
        if (n == "." || n == "..") continue;
        name = entry->d_name;
        type = entry->d_type;
        return true;
      }
      return false;
    }
    if (next_held >= held.size()) return false;
    name = names.data() + held[next_held].name_offset;
    type = held[next_held].type;
    ++next_held;
    return true;
  }

  // Gives up the descriptor; the entries still to come are kept in memory.
  void evict() {
    if (dir) {
      const char* name = nullptr;
      unsigned char type = DT_UNKNOWN;
      std::vector<HeldEntry> rest;
      std::string rest_names;
      while (next(name, type)) {
        rest.push_back(HeldEntry{rest_names.size(), type});
        rest_names.append(name).push_back('\0');
      }
      held = std::move(rest);
      names = std::move(rest_names);
      next_held = 0;
      dir.reset();
    }
    fd = UniqueFd();
  }
};

// Depth first with a stack of its own instead of recursion: how deep a medium or a
// container nests its folders is for whoever made it to choose.
class TreeWalk {
 public:
  TreeWalk(const std::string& root, const FileVisit& visit)
      : root_(root), bounds_(root), visit_(visit) {}

  Status run() {
    if (holds_nul(root_)) return {};
    UniqueFd folder(
        ::open(root_.empty() ? "." : root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
      if (out_of_resources(errno)) return fail(not_searched_text(root_, errno));
      return {};
    }
    path_ = root_;
    if (auto entered = enter(std::move(folder), nullptr, false); !entered) return entered;
    while (!stack_.empty()) {
      const char* name = nullptr;
      unsigned char type = DT_UNKNOWN;
      Frame& top = stack_.back();
      if (!top.next(name, type)) {
        if (auto left = leave(); !left) return left;
        continue;
      }
      auto ended = visit_entry(top.folder_fd(), name, type);
      if (!ended) return fail(std::move(ended.error()));
      if (*ended) return {};
    }
    return {};
  }

 private:
  // True when the visitor ended the walk.
  Result<bool> visit_entry(int fd, const char* name, unsigned char type) {
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
      type = IFTODT(info.st_mode);
    }
    switch (type) {
      case DT_DIR: {
        UniqueFd sub(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) return unopened(name);
        if (auto entered = enter(std::move(sub), name, false); !entered)
          return fail(entered.error());
        return false;
      }
      case DT_REG:
        return visit_(FileRef{fd, name, path_, -1});
      case DT_LNK:
        return visit_link(fd, name);
      default:
        return false;
    }
  }

  Result<bool> visit_link(int fd, const char* name) {
    errno = 0;
    const UniqueFd target = bounds_.open_inside(fd, name);
    struct stat info {};
    if (!target.valid()) return unopened(name);
    if (::fstat(target.get(), &info) != 0) return false;
    if (S_ISDIR(info.st_mode)) {
      if (links_entered_ >= max_link_levels) return false;
      UniqueFd sub(::openat(target.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!sub.valid()) return unopened(name);
      if (auto entered = enter(std::move(sub), name, true); !entered) return fail(entered.error());
      return false;
    }
    return S_ISREG(info.st_mode) && visit_(FileRef{fd, name, path_, target.get()});
  }

  // An entry that could not be opened is passed over, unless the reason is that
  // nothing more can be opened at all.
  Result<bool> unopened(const char* name) const {
    if (!out_of_resources(errno)) return false;
    std::string path = path_;
    join_into(path, name);
    return fail(not_searched_text(path, errno));
  }

  Status enter(UniqueFd folder, const char* name, bool via_link) {
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) return {};
    if (!visited_.insert(FileIdentity::of(info)).second) return {};
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(folder.get()));
    if (!dir) {
      if (!out_of_resources(errno)) return {};
      std::string path = path_;
      if (name != nullptr) join_into(path, name);
      return fail(not_searched_text(path, errno));
    }
    folder.release();
    Frame frame;
    frame.dir = std::move(dir);
    frame.id = FileIdentity::of(info);
    frame.parent_path_size = path_.size();
    frame.via_link = via_link;
    if (name != nullptr) join_into(path_, name);  // before an eviction ends `name`'s life
    if (via_link) {
      stack_.back().pinned = true;
      ++links_entered_;
    }
    stack_.push_back(std::move(frame));
    ++open_;
    keep_descriptors_bounded();
    return {};
  }

  void keep_descriptors_bounded() {
    while (open_ > max_open_folders) {
      const std::size_t top = stack_.size() - 1;
      while (shallowest_open_ < top &&
             (!stack_[shallowest_open_].is_open() || stack_[shallowest_open_].pinned)) {
        ++shallowest_open_;
      }
      if (shallowest_open_ >= top) return;
      stack_[shallowest_open_].evict();
      --open_;
    }
  }

  // Back up from a walked folder. A parent that gave up its descriptor is opened
  // again through "..", and only if that is still the same folder: one moved away
  // meanwhile has its remaining entries passed over, as a folder that cannot be read.
  Status leave() {
    const Frame child = std::move(stack_.back());
    stack_.pop_back();
    if (child.is_open()) --open_;
    path_.resize(child.parent_path_size);
    if (stack_.empty()) return {};
    const std::size_t index = stack_.size() - 1;
    Frame& parent = stack_[index];
    if (child.via_link) {
      parent.pinned = false;
      --links_entered_;
    }
    shallowest_open_ = std::min(shallowest_open_, index);
    if (parent.is_open()) return {};
    UniqueFd up(::openat(child.folder_fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!up.valid() && out_of_resources(errno)) return fail(not_searched_text(path_, errno));
    if (!up.valid() || ::fstat(up.get(), &info) != 0 || !(FileIdentity::of(info) == parent.id)) {
      parent.held.clear();
      return {};
    }
    parent.fd = std::move(up);
    ++open_;
    return {};
  }

  const std::string& root_;
  FolderBounds bounds_;
  const FileVisit& visit_;
  std::unordered_set<FileIdentity, FileIdentityHash> visited_;
  std::vector<Frame> stack_;
  std::string path_;  // of the folder on top of the stack
  std::size_t open_ = 0;
  std::size_t shallowest_open_ = 0;
  std::size_t links_entered_ = 0;
};

}  // namespace

UniqueFd FileRef::open_for_reading(int extra_flags) const {
  const int flags = O_NONBLOCK | O_NOCTTY | extra_flags;
  if (located_fd >= 0) return FolderBounds::reopen_for_reading(located_fd, flags);
  return UniqueFd(::openat(folder_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags));
}

void FileRef::path_into(std::string& out) const {
  out.assign(folder_path);
  join_into(out, name);
}

std::string not_searched_text(const std::string& path, int error_number) {
  return fmt::format("Ordner nicht vollständig durchsucht: {}: {}", lossy_utf8(path),
                     system_error_text(error_number));
}

bool out_of_resources(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOMEM;
}

Status walk_tree(const std::string& root, const FileVisit& visit) {
  return TreeWalk(root, visit).run();
}

}  // namespace dederu::sources
