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
#include <vector>

#include "common/file_writer.hpp"

namespace dederu::journal {

namespace {

constexpr std::string_view part_prefix = ".dederu-";
constexpr std::string_view part_suffix = ".part";

// A folder being listed; it owns its own descriptor.
class Listing {
 public:
  static std::optional<Listing> of(int folder_fd) {
    const int own = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return std::nullopt;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
      ::close(own);
      return std::nullopt;
    }
    return Listing(dir);
  }
  int fd() const { return ::dirfd(dir_.get()); }
  const dirent* next() { return ::readdir(dir_.get()); }

 private:
  struct Closer {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  explicit Listing(DIR* dir) : dir_(dir) {}
  std::unique_ptr<DIR, Closer> dir_;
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
  auto top = open_folder(folder);
  if (!top) return 0;
  // One listing per level, each through its folder's own descriptor, so that at most
  // `stale_part_depth` + 1 folders are open and no name is looked up by path.
  std::vector<Listing> levels;
  if (auto first = Listing::of(top->get())) levels.push_back(std::move(*first));
  std::uint32_t removed = 0;
  while (!levels.empty()) {
    auto& level = levels.back();
    const dirent* entry = level.next();
    if (entry == nullptr) {
      levels.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(level.fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (levels.size() > stale_part_depth) continue;
      const UniqueFd sub(
          ::openat(level.fd(), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) continue;
      if (auto listing = Listing::of(sub.get())) levels.push_back(std::move(*listing));
      continue;
    }
    const auto pid = writer_of(name);
    if (!pid || still_runs(*pid)) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (::unlinkat(level.fd(), entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace dederu::journal
