#include "files/work_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_writer.hpp"
#include "common/folders.hpp"
#include "common/system_error.hpp"
#include "common/utf8.hpp"

namespace dederu::files {
namespace {

constexpr const char* work_folder_name = "dlx-tmp";

std::unexpected<std::string> cannot_set_up(const std::string& shown, std::string_view cause) {
  return fail(fmt::format("Arbeitsordner {} kann nicht eingerichtet werden: {}", shown, cause));
}

// Opens `{parent}/dlx-tmp` without following a link and checks it on the descriptor,
// so nothing can be swapped in between: a folder, the user's own, nobody else's bits.
Result<UniqueFd> open_checked(int parent_fd, const std::string& shown) {
  const auto cannot = [&](std::string_view cause) { return cannot_set_up(shown, cause); };
  const auto unsafe = [&](std::string_view reason) {
    return fail(fmt::format("Arbeitsordner {} ist nicht sicher: er {}", shown, reason));
  };
  UniqueFd work(
      ::openat(parent_fd, work_folder_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!work.valid()) {
    const int error = errno;
    struct stat info {};
    if ((error == ELOOP || error == ENOTDIR) &&
        ::fstatat(parent_fd, work_folder_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      return unsafe(S_ISLNK(info.st_mode) ? "ist ein symbolischer Verweis" : "ist kein Ordner");
    }
    return cannot(system_error_text(error));
  }
  struct stat info {};
  if (::fstat(work.get(), &info) != 0) return cannot(last_system_error_text());
  if (info.st_uid != ::geteuid()) return unsafe("gehört einem anderen Benutzer");
  if ((info.st_mode & 07777) != 0700 && ::fchmod(work.get(), 0700) != 0) {
    return cannot(last_system_error_text());
  }
  return work;
}

std::filesystem::path without_trailing_separator(const std::filesystem::path& folder) {
  return folder.has_filename() ? folder : folder.parent_path();
}

}  // namespace

Result<std::string> prepare_work_dir(const std::filesystem::path& parent_dir) {
  const std::filesystem::path parent = parent_dir.empty() ? "." : parent_dir;
  const std::string shown = path_text(parent / work_folder_name);
  const auto cannot = [&](std::string_view cause) { return cannot_set_up(shown, cause); };

  if (auto made = create_folders(parent); !made) return cannot(made.error());
  auto parent_fd = open_folder(parent);
  if (!parent_fd) return cannot(parent_fd.error());
  if (::mkdirat(parent_fd->get(), work_folder_name, 0700) != 0 && errno != EEXIST) {
    return cannot(last_system_error_text());
  }
  auto work = open_checked(parent_fd->get(), shown);
  if (!work) return fail(std::move(work.error()));
  return shown;
}

bool is_work_folder(const std::filesystem::path& folder) {
  return without_trailing_separator(folder).filename() == work_folder_name;
}

Result<UniqueFd> open_work_folder(const std::filesystem::path& folder) {
  const auto work = without_trailing_separator(folder);
  const std::filesystem::path parent = work.has_parent_path() ? work.parent_path() : ".";
  const std::string shown = path_text(work);
  auto parent_fd = open_folder(parent);
  if (!parent_fd) return cannot_set_up(shown, parent_fd.error());
  return open_checked(parent_fd->get(), shown);
}

}  // namespace dederu::files
