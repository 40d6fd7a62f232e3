/*
 * Tracks how many bytes a download may still write before free space must be read again. admit
 * sets the first allowance from one reading of free space less the margin. take spends that
 * allowance and reads free space again only when a write would go past it.
 */
#include "web/disk_room.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/free_space.hpp"

namespace dederu::web {

Status DiskRoom::admit(std::optional<std::uint64_t> announced) {
  auto free = free_bytes_();
  if (!free) return fail(std::move(free.error()));
  const std::uint64_t usable = usable_beside_margin(*free);
  if (announced && *announced > usable) {
    return fail(fmt::format(
        "Download abgelehnt: der Container braucht {}, im Zielordner sind nur {} frei, davon "
        "müssen {} frei bleiben",
        size_text(*announced), size_text(*free), size_text(free_space_margin)));
  }
  // Capping at recheck_every makes take read free space again after 8 MiB, even when far more is
  // free.
  allowed_ = std::min(usable, recheck_every);
  return {};
}

Status DiskRoom::take(std::uint64_t size) {
  if (size > allowed_) {
    auto free = free_bytes_();
    if (!free) return fail(std::move(free.error()));
    const std::uint64_t usable = usable_beside_margin(*free);
    if (size > usable) {
      return fail(fmt::format(
          "Download abgebrochen: nach {} ist im Zielordner nur noch {} frei, davon müssen {} "
          "frei bleiben",
          size_text(taken_), size_text(*free), size_text(free_space_margin)));
    }
    // The new allowance always covers this write, so the subtraction below cannot wrap. For
    // example, an 8 KiB write with 5 MiB usable leaves an allowance of 5 MiB minus 8 KiB.
    allowed_ = std::min(usable, std::max(size, recheck_every));
  }
  allowed_ -= size;
  taken_ += size;
  return {};
}

}  // namespace dederu::web
