/*
 * Tests Journal::prune(days). Runs that ended before the retention period go together with their
 * studies, files and log entries, while running runs stay whatever their age. Log entries without
 * a run count from their own time. A large backlog goes whole, and the pages freed shrink the
 * file, also for a journal first made without auto_vacuum. Rows are recorded with the fixture
 * clock set into the past, then the clock is set back before pruning.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "journal/journal.hpp"
#include "journal_fixture.hpp"

namespace dederu::journal {
namespace {

using std::chrono::hours;
constexpr hours day{24};

TEST_F(JournalTest, pruning_drops_runs_ended_before_the_retention_with_all_they_hold) {
  auto journal = open();
  struct Case {
    const char* name;
    // A zero age means finish_run is never called.
    hours ended_ago;  // 0: still running
    bool kept;
  };
  // With a retention of 30 days the cut lies 30 days before now: 31 days and 30 days plus an hour
  // are older and go, 29 days is newer and stays, and the running run stays although it started
  // 100 days ago.
  const Case cases[] = {
      {"ended 31 days ago", 31 * day, false},
      {"ended 30 days and an hour ago", 30 * day + hours(1), false},
      {"ended 29 days ago", 29 * day, true},
      {"running since 100 days", hours(0), true},
  };
  // Every run is started 100 days ago and ended at its age.
  std::vector<Id> runs;
  std::vector<Id> studies;
  for (const auto& c : cases) {
    *now_ = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} - 100 * day;
    auto run = journal.start_run(dlx_run(2));
    ASSERT_TRUE(run);
    // Files and a failed, logged study give each run rows in every table, so pruning has to remove
    // them all.
    ASSERT_TRUE(journal.add_files(run->studies[0].id, {"/w/a", "/w/b"}));
    ASSERT_TRUE(journal.set_study(run->studies[0].id, {State::failed, "x", {}, {}, {}},
                                  NewLogEntry{{}, run->studies[0].id, {}, "{}", true}));
    if (c.ended_ago.count() != 0) {
      *now_ = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} - c.ended_ago;
      ASSERT_TRUE(journal.finish_run(run->id, RunState::done));
    }
    runs.push_back(run->id);
    studies.push_back(run->studies[0].id);
  }
  // Entries that belong to no run count from their own time.
  *now_ = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} - 40 * day;
  // Run-less entries: this one is 40 days old and goes, the next is 2 days old and stays.
  ASSERT_TRUE(journal.log({std::nullopt, std::nullopt, std::nullopt, R"({"old":1})", false}));
  *now_ = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} - 2 * day;
  ASSERT_TRUE(journal.log({std::nullopt, std::nullopt, std::nullopt, R"({"new":1})", false}));

  *now_ = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13};
  ASSERT_TRUE(journal.prune(0));
  // Four run entries plus two free entries make six.
  EXPECT_EQ(journal.send_log(100)->size(), 6U) << "0 days keeps everything";
  ASSERT_TRUE(journal.prune(30));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(journal.run(runs[i]).has_value(), cases[i].kept);
  }
  auto log = journal.send_log(100);
  // Kept: the 2-day free entry, and the entries of the running run and of the 29-day run. The last
  // two were both logged 100 days ago and come back in reverse order of insertion.
  ASSERT_EQ(log->size(), 3U);
  EXPECT_EQ((*log)[0].payload, R"({"new":1})");
  EXPECT_EQ((*log)[1].run_id, runs[3]);
  EXPECT_EQ((*log)[2].run_id, runs[2]);
  // The studies of a pruned run went with it.
  EXPECT_FALSE(journal.set_study(studies[0], {State::sent}));
  EXPECT_TRUE(journal.set_study(studies[2], {State::sent}));
}

TEST_F(JournalTest, pruning_at_open_keeps_the_journal_small_over_years_of_runs) {
  auto journal = open();
  for (int i = 0; i < 200; ++i) {
    auto run = journal.start_run(dlx_run(3));
    // Run i ends i days after the first; once the loop is done the clock is 200 days on, so the
    // runs' ages run from 200 days down to 1.
    ASSERT_TRUE(journal.finish_run(run->id, RunState::done));
    advance(day);
  }
  ASSERT_TRUE(journal.prune(30));
  int left = 0;
  // Assumes ids count up from 1. Ages 1 to 30 days stay: id 171 ended exactly 30 days ago and is
  // kept, id 170 ended 31 days ago and goes.
  for (Id id = 1; id <= 200; ++id) left += journal.run(id).has_value() ? 1 : 0;
  EXPECT_EQ(left, 30);
}

TEST_F(JournalTest, a_backlog_larger_than_one_pruning_step_goes_whole_and_keeps_the_rest) {
  auto journal = open();
  const auto today = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13};
  *now_ = today - 100 * day;
  std::vector<Id> runs;
  // Two runs of three studies with 1700 files each, and 800 failed entries per study: 2400 log
  // entries per run.
  for (int r = 0; r < 2; ++r) {
    auto run = journal.start_run(dlx_run(3));
    ASSERT_TRUE(run);
    for (const auto& study : run->studies) {
      std::vector<std::string> paths;
      for (int f = 0; f < 1700; ++f)
        paths.push_back("/w/" + std::to_string(study.id) + "/" + std::to_string(f));
      auto ids = journal.add_files(study.id, paths);
      ASSERT_TRUE(ids);
      std::vector<FileFilingRecord> failed;
      for (std::size_t f = 0; f < 800; ++f) {
        failed.push_back(
            {(*ids)[f], {State::failed, "x"}, NewLogEntry{{}, {}, (*ids)[f], "{}", true}});
      }
      ASSERT_TRUE(journal.record_filings(failed));
    }
    runs.push_back(run->id);
  }
  // The first ended long ago; the second is still running.
  ASSERT_TRUE(journal.finish_run(runs[0], RunState::done));
  *now_ = today;
  ASSERT_TRUE(journal.prune(30));
  EXPECT_FALSE(journal.run(runs[0]));
  auto kept = journal.run(runs[1]);
  ASSERT_TRUE(kept);
  // Every file of the running run is still there.
  for (const auto& study : kept->studies) EXPECT_EQ(study.files.size(), 1700U);
  auto log = journal.send_log(10000);
  ASSERT_TRUE(log);
  // Only the running run's 3 × 800 entries are left.
  EXPECT_EQ(log->size(), 3U * 800U);
  for (const auto& entry : *log) EXPECT_EQ(entry.run_id, runs[1]);
}

// What the journal takes on disk while it is open (as another window keeps it open): the
// file and its write-ahead file.
std::uintmax_t bytes_on_disk(const std::filesystem::path& file) {
  std::uintmax_t bytes = std::filesystem::file_size(file);
  std::error_code error;
  const auto wal = std::filesystem::file_size(file.string() + "-wal", error);
  // Without a WAL the error is set and only the main file is counted.
  return error ? bytes : bytes + wal;
}

TEST_F(JournalTest, pruning_gives_the_space_back_and_the_file_shrinks) {
  const struct {
    const char* name;
    // sqlite3 run on the filled journal before the start that prunes it.
    const char* before;
  } cases[] = {
      {"a journal made by this version", nullptr},
      // An earlier version made its journal without auto_vacuum: switched once.
      {"a journal of an earlier version", "PRAGMA auto_vacuum=NONE; VACUUM;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder.
    std::filesystem::remove_all(folder());
    const auto today = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13};
    Id kept = 0;
    {
      // The scope closes the journal before the sqlite3 tool rewrites it.
      auto journal = open();
      *now_ = today - 100 * day;
      auto old = journal.start_run(dlx_run(1));
      ASSERT_TRUE(old);
      std::vector<std::string> paths;
      // 8000 long paths and 2000 failed entries fill many pages, all owned by the run that ended
      // 100 days ago.
      for (int f = 0; f < 8000; ++f)
        paths.push_back("/media/cdrom/DICOM/PATIENT/STUDY/SERIES/IM" + std::to_string(f));
      auto ids = journal.add_files(old->studies[0].id, paths);
      ASSERT_TRUE(ids);
      std::vector<FileFilingRecord> failed;
      for (std::size_t f = 0; f < 2000; ++f) {
        failed.push_back(
            {(*ids)[f],
             {State::failed, "Die Verbindung zum PACS wurde unterbrochen"},
             NewLogEntry{{}, {}, (*ids)[f], R"({"target":"PACS@10.0.0.5:104"})", true}});
      }
      ASSERT_TRUE(journal.record_filings(failed));
      ASSERT_TRUE(journal.finish_run(old->id, RunState::done));
      *now_ = today;
      // The run started today stays after prune(30).
      auto recent = journal.start_run(dlx_run(1));
      ASSERT_TRUE(recent);
      ASSERT_TRUE(journal.add_files(recent->studies[0].id, {"/w/a", "/w/b"}));
      kept = recent->id;
    }
    if (c.before != nullptr) {
      const auto command = "sqlite3 '" + file().string() + "' '" + c.before + "'";
      // Changing auto_vacuum takes effect only through VACUUM, which rebuilds the file without the
      // pointer map.
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
    auto journal = open();
    const auto filled = bytes_on_disk(file());
    ASSERT_TRUE(journal.prune(30));
    // Measured with the journal still open, as a second window would hold it.
    const auto pruned = bytes_on_disk(file());
    // After pruning the file must be under a quarter of its filled size, WAL included.
    EXPECT_LT(pruned * 4, filled) << filled << " bytes before, " << pruned << " after";
    // What is kept is whole, and steps go on in the smaller file.
    auto run = journal.run(kept);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->studies.at(0).files.size(), 2U);
    // Still accepts writes after the file has shrunk.
    EXPECT_TRUE(journal.set_files({run->studies[0].files[0].id}, {State::sending}));
  }
}

}  // namespace
}  // namespace dederu::journal
