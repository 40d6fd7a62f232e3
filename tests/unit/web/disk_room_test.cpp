/*
 * Checks DiskRoom, which guards a download's disk space through a callback that reports free
 * bytes. admit judges an announced length up front, and take judges each write against a margin of
 * free_space_margin bytes, which the texts show as 64.0 MB. FakeDisk plays the disk, shrinking as
 * the download writes and counting queries, so the tests can check that space is re-asked only
 * every recheck_every bytes.
 */
#include "web/disk_room.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/free_space.hpp"

namespace dederu::web {
namespace {

constexpr std::uint64_t mib = 1ull << 20;

// A disk of `free` bytes that the download fills as it writes; `others` is what other
// programs write meanwhile. It counts how often it is asked.
struct FakeDisk {
  std::uint64_t free = 0;
  int asked = 0;
  // The callback captures this, so the FakeDisk must outlive the room. Each query counts and
  // returns the current free bytes.
  DiskRoom room() {
    return DiskRoom([this]() -> Result<std::uint64_t> {
      ++asked;
      return free;
    });
  }
  // Writes as the download does: ask first, then take the bytes from the disk.
  Status write(DiskRoom& room, std::uint64_t size) {
    if (auto fits = room.take(size); !fits) return fits;
    free -= size;
    return {};
  }
};

TEST(DiskRoom, an_announced_length_must_fit_beside_the_margin) {
  struct Case {
    std::uint64_t free;
    std::optional<std::uint64_t> announced;
    bool admitted;
  };
  // With 100 MiB free and the 64 MiB margin, exactly 36 MiB fits and one byte more does not. A
  // zero length passes even below the margin. The last two cases reach the top of the 64-bit range
  // without wrapping.
  const Case cases[] = {
      {100 * mib, 36 * mib, true},
      {100 * mib, 36 * mib + 1, false},
      {100 * mib, std::nullopt, true},
      {10 * mib, 0, true},
      {10 * mib, 1, false},
      {100 * mib, ~0ull, false},
      {~0ull, ~0ull - free_space_margin, true},
  };
  for (const auto& c : cases) {
    FakeDisk disk{c.free};
    auto room = disk.room();
    const auto admitted = room.admit(c.announced);
    EXPECT_EQ(admitted.has_value(), c.admitted) << c.free << " " << c.announced.value_or(0);
  }
}

TEST(DiskRoom, refusal_names_what_is_needed_what_is_free_and_the_margin) {
  FakeDisk disk{100 * mib};
  auto room = disk.room();
  // 5 << 30 bytes shows as 5.0 GB and 100 MiB as 100.0 MB, so the text uses binary units under
  // decimal names.
  const auto refused = room.admit(5ull << 30);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Download abgelehnt: der Container braucht 5.0 GB, im Zielordner sind nur 100.0 MB "
            "frei, davon müssen 64.0 MB frei bleiben");
}

TEST(DiskRoom, a_body_without_length_stops_before_it_passes_the_margin) {
  FakeDisk disk{100 * mib};
  auto room = disk.room();
  ASSERT_TRUE(room.admit(std::nullopt));
  std::uint64_t written = 0;
  Status last;
  // Bounded: 100 MiB in 128 KiB pieces is 800 writes.
  for (int i = 0; i < 1000 && last; ++i) {
    last = disk.write(room, 128 * 1024);
    if (last) written += 128 * 1024;
  }
  ASSERT_FALSE(last);
  // 36 MiB is 288 writes of 128 KiB. The next write would cut into the margin, so it is refused
  // and free stays exactly at the margin.
  EXPECT_EQ(written, 36 * mib);
  EXPECT_EQ(disk.free, free_space_margin);
  EXPECT_EQ(last.error(),
            "Download abgebrochen: nach 36.0 MB ist im Zielordner nur noch 64.0 MB frei, davon "
            "müssen 64.0 MB frei bleiben");
}

TEST(DiskRoom, space_taken_by_other_programs_is_seen_within_the_recheck_interval) {
  FakeDisk disk{1ull << 30};
  auto room = disk.room();
  ASSERT_TRUE(room.admit(std::nullopt));
  ASSERT_TRUE(disk.write(room, 8 * 1024));
  disk.free = free_space_margin + 8 * 1024;  // another program filled the disk
  Status last;
  std::uint64_t written = 0;
  for (int i = 0; i < 10000 && last; ++i) {
    last = disk.write(room, 8 * 1024);
    if (last) written += 8 * 1024;
  }
  ASSERT_FALSE(last);
  // Only one write's worth of room is left, so the download stops no later than the next query,
  // within one interval.
  EXPECT_LE(written, DiskRoom::recheck_every);
}

TEST(DiskRoom, the_disk_is_asked_about_once_per_interval_not_per_write) {
  FakeDisk disk{1ull << 40};
  auto room = disk.room();
  ASSERT_TRUE(room.admit(std::nullopt));
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(disk.write(room, 8 * 1024));  // 32 MiB
  // 4096 writes of 8 KiB: one query for admit plus at most one per recheck_every bytes.
  EXPECT_LE(disk.asked, 1 + static_cast<int>(32 * mib / DiskRoom::recheck_every));
}

TEST(DiskRoom, a_failed_query_ends_the_download_with_its_text) {
  DiskRoom room([]() -> Result<std::uint64_t> { return fail("Input/output error (os error 5)"); });
  const auto refused = room.admit(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Input/output error (os error 5)");
}

}  // namespace
}  // namespace dederu::web
