/*
 * Creates folders and opens them as descriptors, with extra care for paths that run through the
 * program's work folder. create_folders makes a path by mkdir and recurses to the parent only when
 * mkdir reports ENOENT. open_work_folder_at opens the work folder from its parent's descriptor
 * without following a link, then checks its owner and mode on that same descriptor.
 * open_through_work_folder splits a path at its first work-folder component. It creates and opens
 * the part above by path, opens the work folder through open_work_folder_at, and opens each later
 * component by name from the previous descriptor. open_folder_to_write and open_folder_to_change
 * both end there; the latter passes no mode, so nothing is made.
 */
#include "common/folders.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/system_error.hpp"
#include "common/utf8.hpp"

namespace dederu {
namespace fs = std::filesystem;
namespace {

constexpr mode_t work_folder_mode = 0700;

// stat follows a link, so a link to a folder counts as a folder here.
bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes `name` in `parent_fd` with exactly `mode` unless it exists, and opens it without
// following a link.
Result<UniqueFd> make_and_open_at(int parent_fd, const std::string& name, mode_t mode, bool* made) {
  *made = ::mkdirat(parent_fd, name.c_str(), mode) == 0;
  // EEXIST is accepted here; whether the existing entry succeeds then depends on whether it opens
  // as a folder.
  if (!*made && errno != EEXIST) return fail(last_system_error_text());
  auto folder = open_folder_at(parent_fd, name);
  if (!folder) return folder;
  // Only a folder made here is set to `mode`, because mkdirat's bits pass through the
  // file-creation mask; an existing folder keeps its bits.
  if (*made && ::fchmod(folder->get(), mode) != 0) return fail(last_system_error_text());
  return folder;
}

}  // namespace

Status create_folders(const fs::path& folder, mode_t mode, std::vector<fs::path>* created) {
  // The system would read the path only up to a NUL: another folder than the one named.
  if (folder.native().find('\0') != std::string::npos) return fail(system_error_text(EINVAL));
  const auto made = [&] {
    if (::mkdir(folder.c_str(), mode) != 0) return false;
    if (created != nullptr) created->push_back(folder);
    return true;
  };
  if (made()) return {};
  // Saved before the recursion, whose system calls overwrite errno.
  int error = errno;
  if (error == ENOENT) {
    // "a/b/" has the parent "a/b": step past trailing separators to the real parent.
    const auto parent =
        folder.has_filename() ? folder.parent_path() : folder.parent_path().parent_path();
    // Stops at the top: a single relative name has an empty parent, and the root is its own
    // parent.
    if (!parent.empty() && parent != folder) {
      if (auto parents = create_folders(parent, mode, created); !parents) return parents;
      if (made()) return {};
      error = errno;
    }
  }
  // An existing folder wins over any saved error, for example EEXIST when another process made it
  // meanwhile. A plain file in its place reports that saved error.
  if (is_folder(folder)) return {};
  return fail(system_error_text(error));
}

std::string work_folder_unusable(const fs::path& work, std::string_view cause) {
  return fmt::format("Arbeitsordner {} kann nicht eingerichtet werden: {}", path_text(work), cause);
}

Result<UniqueFd> open_work_folder_at(int parent_fd, const fs::path& work, bool create_missing) {
  const auto cannot = [&](std::string_view cause) {
    return fail(work_folder_unusable(work, cause));
  };
  const auto unsafe = [&](std::string_view reason) {
    return fail(fmt::format("Arbeitsordner {} ist nicht sicher: er {}", path_text(work), reason));
  };
  if (create_missing && ::mkdirat(parent_fd, work_folder_name, work_folder_mode) != 0 &&
      errno != EEXIST) {
    return cannot(last_system_error_text());
  }
  UniqueFd folder(
      ::openat(parent_fd, work_folder_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    const int error = errno;
    struct stat info {};
    // O_NOFOLLOW fails with ELOOP on a link, and O_DIRECTORY fails with ENOTDIR on a non-folder. A
    // look at the entry itself, without following it, tells which of the two to report.
    if ((error == ELOOP || error == ENOTDIR) &&
        ::fstatat(parent_fd, work_folder_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      return unsafe(S_ISLNK(info.st_mode) ? "ist ein symbolischer Verweis" : "ist kein Ordner");
    }
    return cannot(system_error_text(error));
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return cannot(last_system_error_text());
  if (info.st_uid != ::geteuid()) return unsafe("gehört einem anderen Benutzer");
  // Masking with 07777 counts the setuid, setgid and sticky bits too: 0755 or 01700 is set to
  // 0700, while exactly 0700 is left alone.
  if ((info.st_mode & 07777) != work_folder_mode && ::fchmod(folder.get(), work_folder_mode) != 0) {
    return cannot(last_system_error_text());
  }
  return folder;
}

namespace {

// open_folder_to_write, and with no `mode` open_folder_to_change.
Result<UniqueFd> open_through_work_folder(const fs::path& folder, std::optional<mode_t> mode,
                                          std::vector<fs::path>* created) {
  // Folders made here get exactly `mode`, whatever the file-creation mask keeps of it.
  const auto create_exactly = [&](const fs::path& path) -> Status {
    if (!mode) return {};
    std::vector<fs::path> made;
    auto st = create_folders(path, *mode, &made);
    for (const auto& each : made) ::chmod(each.c_str(), *mode);
    if (created != nullptr) created->insert(created->end(), made.begin(), made.end());
    return st;
  };
  const auto work = std::find(folder.begin(), folder.end(), fs::path(work_folder_name));
  if (work == folder.end()) {
    if (auto st = create_exactly(folder); !st) return fail(st.error());
    return open_folder(folder);
  }

  // Above the work folder the path is the user's to choose, links and all.
  fs::path above;
  for (auto part = folder.begin(); part != work; ++part) above /= *part;
  // A path that starts at the work folder, such as "dlx-tmp/a", has nothing above it, so the
  // current folder is used.
  if (above.empty()) above = ".";
  if (auto st = create_exactly(above); !st) return fail(st.error());
  auto above_fd = open_folder(above);
  if (!above_fd) return above_fd;
  fs::path path = above / work_folder_name;
  auto current = open_work_folder_at(above_fd->get(), path, /*create_missing=*/mode.has_value());
  if (!current) return current;
  for (auto part = std::next(work); part != folder.end(); ++part) {
    const std::string name = part->native();
    // A trailing separator yields an empty last component; it and "." add no step.
    if (name.empty() || name == ".") continue;
    if (name == ".." || holds_nul(name)) return fail(system_error_text(EINVAL));
    bool made = false;
    auto next = mode ? make_and_open_at(current->get(), name, *mode, &made)
                     : open_folder_at(current->get(), name);
    path /= name;
    if (!next && is_link_at(current->get(), name)) {
      return fail(fmt::format("Ordner {} ist ein symbolischer Verweis, dem nicht gefolgt wird",
                              path_text(path)));
    }
    if (!next) return next;
    if (made && created != nullptr) created->push_back(path);
    current = std::move(next);
  }
  return current;
}

}  // namespace

Result<UniqueFd> open_folder_to_write(const fs::path& folder, mode_t mode,
                                      std::vector<fs::path>* created) {
  return open_through_work_folder(folder, mode, created);
}

Result<UniqueFd> open_folder_to_change(const fs::path& folder) {
  return open_through_work_folder(folder, std::nullopt, nullptr);
}

}  // namespace dederu
