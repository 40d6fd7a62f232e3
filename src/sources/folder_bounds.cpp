/*
 * Resolves a folder once, through its descriptor's /proc/self/fd link, to the path the kernel
 * reports, and judges each later name by the path its own descriptor resolves to. If the
 * constructor cannot find that root, open_inside grants nothing. reopen_for_reading turns an
 * O_PATH descriptor into a readable one through the same link.
 */
#include "sources/folder_bounds.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <optional>

namespace dederu::sources {
namespace {

// The path of the object an open descriptor refers to, as the kernel resolved it:
// no symbolic link in it and no later swap changes it.
std::optional<std::string> location_of(int fd) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::array<char, 4096> target{};
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // A result that fills the whole buffer may be cut short, so it is refused rather than compared
  // as a shorter path.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size() || target[0] != '/') {
    return std::nullopt;
  }
  return std::string(target.data(), static_cast<std::size_t>(n));
}

}  // namespace

FolderBounds::FolderBounds(const std::string& folder) {
  // An embedded NUL would make open() see a shorter path, so root_ stays empty.
  if (folder.find('\0') != std::string::npos) return;
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return;
  if (auto location = location_of(fd.get())) root_ = std::move(*location);
}

UniqueFd FolderBounds::open_inside(int folder_fd, const char* name) const {
  if (root_.empty()) return {};
  UniqueFd target(::openat(folder_fd, name, O_PATH | O_CLOEXEC));
  if (!target.valid()) return {};
  const auto location = location_of(target.get());
  if (!location) return {};
  // The '/' check keeps root "/data/a" from containing "/data/ab"; root "/" contains every
  // absolute path.
  const bool inside = *location == root_ || root_ == "/" ||
                      (location->starts_with(root_) && (*location)[root_.size()] == '/');
  return inside ? std::move(target) : UniqueFd();
}

UniqueFd FolderBounds::reopen_for_reading(int located_fd, int flags) {
  const std::string link = fmt::format("/proc/self/fd/{}", located_fd);
  return UniqueFd(::open(link.c_str(), O_RDONLY | O_CLOEXEC | flags));
}

}  // namespace dederu::sources
