/*
 * Shared fixture for the journal tests. Each test gets a temporary directory with a journal folder
 * in it, and a clock fixed at one instant that tests move by assigning *now_ or calling advance.
 * dlx_run builds the NewRun that most tests start.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "journal/journal.hpp"
#include "support/temp_dir.hpp"

namespace dederu::journal {

// A journal in a fresh folder, on a clock the test sets.
class JournalTest : public ::testing::Test {
 protected:
  Clock clock() {
    // Captures the shared pointer by value, so a clock handed to a Journal earlier still sees
    // later changes to *now_.
    return [now = now_] { return *now; };
  }

  // For tests that need a good journal: a failed open or a set-aside journal is reported as a test
  // failure.
  Journal open() {
    auto opened = Journal::open_checked(folder(), clock());
    EXPECT_TRUE(opened) << opened.error();
    EXPECT_FALSE(opened->set_aside);
    return std::move(opened->journal);
  }

  std::filesystem::path folder() const { return dir_.path() / "TarvolinRiravu"; }
  std::filesystem::path file() const { return folder() / "imports.sqlite"; }
  void advance(std::chrono::hours hours) { *now_ += hours; }

  testing_support::TempDir dir_;
  std::shared_ptr<std::chrono::system_clock::time_point> now_ =
      std::make_shared<std::chrono::system_clock::time_point>(
          std::chrono::sys_days{std::chrono::year{2026} / 12 / 13});
};

// studies of 2 gives keys study-1 and study-2, labelled alike and without files; 0 gives a run
// with no studies.
inline NewRun dlx_run(int studies) {
  NewRun run{"dlx", "dicom", "PACS@10.0.0.5:104", R"({"base":"https://dlx.example"})", {}};
  for (int i = 1; i <= studies; ++i) {
    run.studies.push_back({"study-" + std::to_string(i), "Studie " + std::to_string(i), {}});
  }
  return run;
}

}  // namespace dederu::journal
