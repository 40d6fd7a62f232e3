// Giving the pages a prune freed back to the file system, in steps short enough that an
// import step of another window never waits for more than a moment.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "journal/journal.hpp"

namespace dederu::journal {

namespace {

// SQLite's PRAGMA auto_vacuum values.
constexpr std::int64_t auto_vacuum_none = 0;
constexpr std::int64_t auto_vacuum_incremental = 2;

// Pages freed per step (4 KiB each): a step takes a few milliseconds.
constexpr int pages_per_step = 256;
// One start gives back at most this many steps (1 GiB); the next start goes on.
constexpr int most_steps = 1024;
// A journal of an earlier version frees no pages until one VACUUM has switched it to
// incremental mode. The VACUUM copies what the journal holds and keeps the write lock
// meanwhile; up to this size it takes well under a second, and a larger journal waits
// for a start whose pruning has brought it below.
constexpr std::int64_t most_bytes_to_switch = std::int64_t{16} * 1024 * 1024;

std::optional<std::int64_t> integer_of(const Database& db, const char* sql) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  return statement->integer(0);
}

}  // namespace

void Journal::pause_after_step(std::chrono::steady_clock::time_point began) {
  const auto took = std::chrono::steady_clock::now() - began;
  std::this_thread::sleep_for(std::clamp<std::chrono::steady_clock::duration>(
      took, std::chrono::milliseconds(2), std::chrono::milliseconds(50)));
}

// Failures here are left for the next start: the journal is sound, only larger than it
// needs to be (a full disk, for one, has no room for the VACUUM's copy).
void Journal::give_space_back() {
  const auto mode = integer_of(db_, "PRAGMA auto_vacuum");
  if (!mode) return;
  bool changed = false;
  if (*mode == auto_vacuum_none) {
    const auto pages = integer_of(db_, "PRAGMA page_count");
    const auto free_pages = integer_of(db_, "PRAGMA freelist_count");
    const auto page_size = integer_of(db_, "PRAGMA page_size");
    auto elsewhere = running_elsewhere();
    if (!pages || !free_pages || !page_size || !elsewhere || *elsewhere != 0) return;
    if ((*pages - *free_pages) * *page_size > most_bytes_to_switch) return;
    if (!db_.exec("PRAGMA auto_vacuum=INCREMENTAL; VACUUM;")) return;
    changed = true;
  } else if (*mode == auto_vacuum_incremental) {
    for (int step = 0; step < most_steps; ++step) {
      const auto free_pages = integer_of(db_, "PRAGMA freelist_count");
      if (!free_pages || *free_pages == 0) break;
      const auto began = std::chrono::steady_clock::now();
      if (!db_.exec(fmt::format("PRAGMA incremental_vacuum({})", pages_per_step).c_str())) break;
      changed = true;
      pause_after_step(began);
    }
  }
  // The file shrinks once the write-ahead file's pages are back in it. A truncating
  // checkpoint holds other writers while it copies, so the copying is done first by one
  // that holds nobody; the truncating one then finds little left to copy.
  if (changed) {
    (void)db_.exec("PRAGMA wal_checkpoint(PASSIVE)");
    (void)db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
}

}  // namespace dederu::journal
