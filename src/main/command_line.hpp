#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dederu {

inline constexpr const char* default_portal_url = "http://localhost:8080";

struct Args {
  std::vector<std::string> studyuid;
  bool gui = false;
  std::optional<std::string> email;
  std::optional<std::string> password;
  std::string url = default_portal_url;
};

// The process should end at once with this status (help, version, usage error);
// what to print has been printed.
struct ExitNow {
  int status;
};

std::variant<Args, ExitNow> parse_command_line(int argc, char** argv);

enum class LaunchMode { window, headless };

// Window mode unless study UIDs were given without --gui.
inline LaunchMode choose_mode(const Args& args) {
  return (args.studyuid.empty() || args.gui) ? LaunchMode::window : LaunchMode::headless;
}

}  // namespace dederu
