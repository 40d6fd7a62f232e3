#include "sources/output_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ranges>

#include "common/system_error.hpp"

namespace dederu::sources {
namespace {

constexpr mode_t folder_mode = 0700;

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `folder` and its missing parents by path, appending each folder made to
// `created`. Returns 0 or the errno of the mkdir that failed: "File exists" for a
// plain file in the folder's place, as mkdir itself says.
int make_folders(const std::string& folder, std::vector<std::string>& created) {
  const auto made = [&] {
    if (::mkdir(folder.c_str(), folder_mode) != 0) return false;
    // The bits are exact, whatever the file-creation mask keeps of them.
    ::chmod(folder.c_str(), folder_mode);
    created.push_back(folder);
    return true;
  };
  if (made()) return 0;
  int error = errno;
  if (error == ENOENT) {
    // "a/b/" has the parent "a/b": step past trailing separators to the real parent.
    std::string parent = folder;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const std::size_t slash = parent.find_last_of('/');
    parent = slash == std::string::npos ? std::string() : parent.substr(0, slash == 0 ? 1 : slash);
    if (!parent.empty() && parent != folder) {
      if (const int failed = make_folders(parent, created); failed != 0) return failed;
      if (made()) return 0;
      error = errno;
    }
  }
  return is_folder(folder) ? 0 : error;
}

std::string joined(std::span<const std::string> components) {
  std::string path;
  for (const auto& component : components) {
    if (!path.empty()) path += '/';
    path += component;
  }
  return path;
}

}  // namespace

Result<OutputFolder> OutputFolder::open(const std::string& path) {
  // The system would read the path only up to a NUL: another folder than the one named.
  if (path.find('\0') != std::string::npos) return fail(system_error_text(EINVAL));
  std::vector<std::string> created;
  if (const int error = make_folders(path, created); error != 0) {
    return fail(system_error_text(error));
  }
  auto fd = open_folder(path);
  if (!fd) return fail(fd.error());
  return OutputFolder(std::move(*fd), path, std::move(created));
}

Result<UniqueFd> OutputFolder::subfolder(std::span<const std::string> components,
                                         std::string_view entry_name) const {
  UniqueFd current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return fail(last_system_error_text());
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i];
    const bool made = ::mkdirat(current.get(), name.c_str(), folder_mode) == 0;
    if (!made && errno != EEXIST) return fail(last_system_error_text());
    auto next = open_folder_at(current.get(), name);
    if (!next) {
      struct stat info {};
      if (::fstatat(current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        return fail(fmt::format(
            "ZIP-Eintrag \"{}\" nicht entpackt: \"{}\" im Zielordner ist ein symbolischer Link, "
            "dem nicht gefolgt wird",
            entry_name, joined(components.first(i + 1))));
      }
      return fail(next.error());
    }
    if (made) ::fchmod(next->get(), folder_mode);
    current = std::move(*next);
  }
  return current;
}

void OutputFolder::remove_created() {
  fd_ = UniqueFd();
  for (const auto& folder : std::views::reverse(created_)) ::rmdir(folder.c_str());
  created_.clear();
}

}  // namespace dederu::sources
