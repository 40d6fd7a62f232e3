#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "common/result.hpp"

namespace dederu::web {

// Keeps a download from filling the disk it writes to: the free space less the margin
// of common/free_space.hpp is what a body may take. The free space is asked for
// through `free_bytes` (on the descriptor written through), again once the bytes
// allowed by the last answer are used up, and at least every `recheck_every` bytes,
// since other programs write to the same disk.
class DiskRoom {
 public:
  using FreeBytes = std::function<Result<std::uint64_t>()>;
  static constexpr std::uint64_t recheck_every = 8ull << 20;

  explicit DiskRoom(FreeBytes free_bytes) : free_bytes_(std::move(free_bytes)) {}

  // Refuses at once an announced length that does not fit: "Download abgelehnt: …".
  Status admit(std::optional<std::uint64_t> announced);
  // Called before `size` more bytes are written; stops a body that would pass the
  // margin: "Download abgebrochen: …".
  Status take(std::uint64_t size);

 private:
  FreeBytes free_bytes_;
  std::uint64_t allowed_ = 0;  // bytes that may be written before asking again
  std::uint64_t taken_ = 0;
};

}  // namespace dederu::web
