#pragma once

// Who holds a run: a process, known by its id and its start time, so that an id the
// system hands out again after the holder ended is not taken for it.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace dederu::journal {

struct Owner {
  std::int64_t pid = 0;
  // Clock ticks after boot at which the process started, as the kernel tells it.
  std::int64_t started = 0;

  bool operator==(const Owner&) const = default;
};

// The process `pid` as it runs now; none when it does not.
std::optional<Owner> process_owner(pid_t pid);

// This process; the parent instead for a companion that lives for one call only and
// acts for whoever calls it again and again.
Owner this_process();
Owner parent_process();

// Whether the owner still runs: the same id with the same start time.
bool owner_lives(const Owner& owner);

}  // namespace dederu::journal
