/*
 * Names a process by its id and the start time the kernel reports in /proc/PID/stat. This lets
 * owner_lives tell the process that took a run from a later process given the same id. Each call
 * reads the stat line afresh. When the start time of this or the parent process cannot be read,
 * the fallbacks record a start time of 0.
 */
#include "journal/owner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "common/file_writer.hpp"

namespace dederu::journal {

namespace {

// /proc/PID/stat is one short line; its second field (the name in parentheses) may hold
// anything, so fields are counted after its last ')'.
constexpr std::size_t stat_limit = 4096;
// starttime is field 22; after the name (field 2) it is the 20th.
constexpr int fields_after_name = 20;

std::optional<std::int64_t> start_time(pid_t pid) {
  const auto path = "/proc/" + std::to_string(pid) + "/stat";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::array<char, stat_limit> buffer{};
  std::size_t size = 0;
  // Reads until end of file, an error or a full buffer; a read interrupted by a signal is tried
  // again.
  while (size < buffer.size()) {
    const auto n = ::read(fd.get(), buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  const std::string_view line(buffer.data(), size);
  const auto name_end = line.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::size_t at = name_end + 1;
  // The first space found is the one right after ')', so the first step lands on field 3 and the
  // twentieth on field 22.
  for (int field = 0; field < fields_after_name; ++field) {
    at = line.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  std::int64_t value = 0;
  const auto end = line.data() + line.size();
  const auto [stop, problem] = std::from_chars(line.data() + at, end, value);
  // No digits at that place counts as unreadable, not as a start time of 0.
  if (problem != std::errc() || stop == line.data() + at) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Owner> process_owner(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto started = start_time(pid);
  if (!started) return std::nullopt;
  return Owner{pid, *started};
}

Owner this_process() {
  return process_owner(::getpid()).value_or(Owner{::getpid(), 0});
}

Owner parent_process() {
  return process_owner(::getppid()).value_or(Owner{::getppid(), 0});
}

bool owner_lives(const Owner& owner) {
  if (owner.pid <= 0) return false;
  const auto now = process_owner(static_cast<pid_t>(owner.pid));
  // A process that is gone, or an id now held by a process started at another time, counts as not
  // living.
  return now && now->started == owner.started;
}

}  // namespace dederu::journal
