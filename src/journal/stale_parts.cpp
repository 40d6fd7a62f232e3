#include "journal/stale_parts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <memory>
#include <optional>
#include <string_view>

#include "common/file_writer.hpp"

namespace dederu::journal {

namespace {

constexpr std::string_view part_prefix = ".dederu-";
constexpr std::string_view part_suffix = ".part";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process that wrote a temporary file, from its name ".dederu-<pid>-<n>.part".
std::optional<pid_t> writer_of(std::string_view name) {
  if (!name.starts_with(part_prefix) || !name.ends_with(part_suffix)) return std::nullopt;
  name.remove_prefix(part_prefix.size());
  name.remove_suffix(part_suffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid_text = name.substr(0, dash);
  if (!all_digits(pid_text) || !all_digits(name.substr(dash + 1))) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] =
      std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (error != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// A process of that number still runs (also another user's): its file may be in use.
bool still_runs(pid_t pid) {
  return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

std::uint32_t remove_stale_parts(const std::filesystem::path& folder) {
  auto folder_fd = open_folder(folder);
  if (!folder_fd) return 0;
  const int list_fd = ::fcntl(folder_fd->get(), F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return 0;
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(list_fd));
  if (!dir) {
    ::close(list_fd);
    return 0;
  }
  std::uint32_t removed = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    const auto pid = writer_of(name);
    if (!pid || still_runs(*pid)) continue;
    struct stat info {};
    if (::fstatat(folder_fd->get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (::unlinkat(folder_fd->get(), entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace dederu::journal
