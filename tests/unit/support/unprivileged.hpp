#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace dederu::testing_support {

// The user a permission check runs as when the tests run as root ("nobody").
inline constexpr uid_t unprivileged_id = 65534;

// Runs `action` (returning a text) as an ordinary user, so file permissions bind as
// they do for the program's users. As root the paths in `owned` are handed to that
// user and the action runs in a child process that has dropped every privilege;
// otherwise it runs here. Returns the action's text, or why the child failed.
template <class Action>
std::string run_unprivileged(const std::vector<std::filesystem::path>& owned, Action action) {
  if (::geteuid() != 0) return action();
  for (const auto& path : owned) {
    if (::chown(path.c_str(), unprivileged_id, unprivileged_id) != 0) {
      return "cannot hand " + path.string() + " over: " + std::strerror(errno);
    }
  }
  int out[2];
  if (::pipe(out) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    ::close(out[0]);
    std::string text;
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(unprivileged_id, unprivileged_id, unprivileged_id) != 0 ||
        ::setresuid(unprivileged_id, unprivileged_id, unprivileged_id) != 0) {
      text = std::string("cannot drop privileges: ") + std::strerror(errno);
    } else {
      text = action();
    }
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the unprivileged child failed";
  return text;
}

}  // namespace dederu::testing_support
