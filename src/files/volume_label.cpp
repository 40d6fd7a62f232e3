#include "files/volume_label.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/utf8.hpp"

namespace dederu::files {

namespace {

// What is read at most: a mount table of this size or a label folder of this many
// entries is far beyond any real system.
constexpr std::size_t max_mountinfo = 4 * 1024 * 1024;
constexpr std::size_t max_labels = 4096;

// The kernel writes blanks, tabs, newlines and backslashes in mount table fields as
// octal escapes ("\040"); udev writes unsafe bytes of a label as "\x20".
std::string unescaped(std::string_view text, bool hex) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && hex && i + 3 < text.size() && text[i + 1] == 'x') {
      const std::string digits(text.substr(i + 2, 2));
      char* end = nullptr;
      const long value = std::strtol(digits.c_str(), &end, 16);
      if (end == digits.c_str() + 2) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    if (text[i] == '\\' && !hex && i + 3 < text.size()) {
      const std::string digits(text.substr(i + 1, 3));
      char* end = nullptr;
      const long value = std::strtol(digits.c_str(), &end, 8);
      if (end == digits.c_str() + 3) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

struct Mount {
  std::filesystem::path point;
  std::string source;
};

// The mount holding `folder`: the longest mount point it lies below (the last one listed
// of that point, which is the one on top).
std::optional<Mount> mount_of(const std::filesystem::path& folder, std::string_view mountinfo) {
  std::optional<Mount> best;
  std::size_t best_length = 0;
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> parts{std::istream_iterator<std::string>(fields),
                                   std::istream_iterator<std::string>()};
    // id parent major:minor root mount-point options [optional...] - fstype source options
    if (parts.size() < 10) continue;
    std::size_t dash = 6;
    while (dash < parts.size() && parts[dash] != "-") ++dash;
    if (dash + 2 >= parts.size()) continue;
    const std::filesystem::path point = unescaped(parts[4], false);
    const auto relative = folder.lexically_relative(point);
    if (relative.empty() || *relative.begin() == "..") continue;
    const auto length = point.native().size();
    if (!best || length >= best_length) {
      best = Mount{point, unescaped(parts[dash + 2], false)};
      best_length = length;
    }
  }
  return best;
}

}  // namespace

std::optional<std::string> volume_label_in(const std::filesystem::path& folder,
                                           std::string_view mountinfo,
                                           const std::filesystem::path& by_label) {
  std::error_code error;
  const auto where = std::filesystem::weakly_canonical(folder, error);
  if (error) return std::nullopt;
  const auto mount = mount_of(where, mountinfo);
  // A file system of no device ("tmpfs", "proc", "overlay") has no label.
  if (!mount || !mount->source.starts_with('/')) return std::nullopt;
  const auto device = std::filesystem::canonical(mount->source, error);
  if (error) return std::nullopt;
  std::filesystem::directory_iterator entries(by_label, error);
  if (error) return std::nullopt;
  std::size_t seen = 0;
  for (const auto& entry : entries) {
    if (++seen > max_labels) break;
    std::error_code ignored;
    if (std::filesystem::canonical(entry.path(), ignored) == device && !ignored) {
      return lossy_utf8(unescaped(entry.path().filename().native(), true));
    }
  }
  return std::nullopt;
}

std::optional<std::string> volume_label(const std::filesystem::path& folder) {
  std::ifstream file("/proc/self/mountinfo");
  if (!file) return std::nullopt;
  std::string text;
  text.resize(max_mountinfo);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  return volume_label_in(folder, text, "/dev/disk/by-label");
}

}  // namespace dederu::files
