#include "config/config_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>

#include "common/file_reader.hpp"
#include "common/file_writer.hpp"
#include "common/folders.hpp"
#include "common/system_error.hpp"
#include "config/config_json.hpp"

namespace dederu::config {
namespace fs = std::filesystem;
namespace {

constexpr const char* folder_name = "TarvolinRiravu";
constexpr const char* file_name = "config.json";
// The settings hold the portal's bearer token.
constexpr mode_t file_mode = 0600;
constexpr mode_t folder_mode = 0700;

// Line and column (1-based) of the value stored under a top-level key of valid JSON
// text, so that a type error can point at it like a parse error does.
std::pair<int, int> value_position(std::string_view text, std::string_view key) {
  int line = 1;
  int column = 1;
  int depth = 0;
  bool expecting_key = false;
  const std::string quoted = fmt::format("\"{}\"", key);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      const std::string_view token = text.substr(start, i - start + 1);
      column += static_cast<int>(token.size());
      if (depth == 1 && expecting_key && token == quoted) {
        // Skip to the value after the colon.
        for (++i; i < text.size() &&
                  (text[i] == ':' || std::isspace(static_cast<unsigned char>(text[i])));
             ++i) {
          if (text[i] == '\n') {
            ++line;
            column = 1;
          } else {
            ++column;
          }
        }
        return {line, column};
      }
      expecting_key = false;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c == '{' || c == ',') expecting_key = true;
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return fs::path(home);
  // The reentrant form: commands that ask run side by side.
  std::array<char, 16384> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

fs::path data_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg);
  }
  if (auto home = home_folder()) return *home / ".local" / "share";
  return fs::path(".");
}

fs::path config_path() {
  const fs::path folder = data_folder() / folder_name;
  (void)create_folders(folder, folder_mode);
  return folder / file_name;
}

std::string serialise_config(const DesktopConfig& config) {
  return to_json_object(config).dump(2);
}

Result<DesktopConfig> parse_config(std::string_view text) {
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    // Parse again with exceptions on, only to obtain the reader's description with
    // its line and column.
    try {
      const auto unused = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
      return fail(e.what());
    }
    return fail("invalid JSON");
  }
  std::string key;
  auto config = from_json_object(parsed, &key);
  if (!config) {
    if (key.empty()) return fail(fmt::format("{} at line 1 column 1", config.error()));
    const auto [line, column] = value_position(text, key);
    return fail(fmt::format("{} at line {} column {}", config.error(), line, column));
  }
  return config;
}

Result<DesktopConfig> load_config() {
  const fs::path path = config_path();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return DesktopConfig{};
  if (S_ISDIR(info.st_mode)) return fail(system_error_text(EISDIR));
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(last_system_error_text());
  const auto content = read_to_end(fd.get());
  if (!content) return fail(content.error());
  return parse_config(*content);
}

Status save_config(const DesktopConfig& config) {
  // Commands run side by side in the window: two saves at once would each replace the
  // file, and the one whose rename came last would win by chance, not by its order.
  static std::mutex one_save_at_a_time;
  const std::lock_guard lock(one_save_at_a_time);
  const fs::path path = config_path();
  const std::string text = serialise_config(config);
  // The settings hold the portal's token: the folder and the file are the user's alone
  // after every save, also when an earlier version left them readable for others.
  if (::chmod(path.parent_path().c_str(), folder_mode) != 0) return fail(last_system_error_text());
  // The new text replaces the file the user has: through a symbolic link to it, and
  // not at all when it is not writable, just as writing into it would.
  fs::path target = path;
  std::error_code ignored;
  if (fs::is_symlink(path, ignored)) {
    if (auto resolved = fs::canonical(path, ignored); !ignored) target = std::move(resolved);
  }
  if (struct stat info{}; ::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    if (::access(target.c_str(), W_OK) != 0) return fail(last_system_error_text());
  }
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto written = write_file(target.parent_path(), target.filename().string(), bytes, file_mode,
                            Placement::replace, /*exact_mode=*/true);
  if (!written) return fail(std::move(written.error()));
  return {};
}

}  // namespace dederu::config
