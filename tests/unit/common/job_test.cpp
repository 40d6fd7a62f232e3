/*
 * Tests Job, which passes progress reports to its callback. The first report always passes, then
 * at most one per interval, and a forced report passes regardless. Job also holds a cancel flag
 * that another thread may set. The free functions cancelled and report take a job pointer and
 * accept null.
 */
#include "common/job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace dederu {
namespace {

using namespace std::chrono_literals;

TEST(Job, passes_the_first_report_and_then_at_most_one_per_interval) {
  std::vector<std::uint64_t> passed;
  // With an interval of one hour, only done = 1 of the 1000 reports passes.
  Job job([&](const Progress& p) { passed.push_back(p.done); }, 1h);
  for (std::uint64_t i = 1; i <= 1000; ++i)
    job.report({.phase = "send", .done = i, .total = 1000, .name = {}});
  EXPECT_EQ(passed, std::vector<std::uint64_t>{1});
}

TEST(Job, passes_a_forced_report_inside_the_interval_so_the_end_is_always_seen) {
  std::vector<std::uint64_t> passed;
  Job job([&](const Progress& p) { passed.push_back(p.done); }, 1h);
  job.report({.phase = "extract", .done = 1, .total = 3, .name = {}});
  job.report({.phase = "extract", .done = 2, .total = 3, .name = {}});
  // Report 2 falls inside the interval and is dropped; report 3 is forced, so it passes.
  job.report({.phase = "extract", .done = 3, .total = 3, .name = {}}, true);
  EXPECT_EQ(passed, (std::vector<std::uint64_t>{1, 3}));
}

TEST(Job, passes_reports_again_once_the_interval_is_over) {
  std::vector<std::uint64_t> passed;
  // The interval is 20 ms: report 2 comes right after 1 and is dropped, while the 30 ms sleep
  // takes report 3 past the interval.
  Job job([&](const Progress& p) { passed.push_back(p.done); }, 20ms);
  job.report({.phase = "download", .done = 1, .total = std::nullopt, .name = {}});
  job.report({.phase = "download", .done = 2, .total = std::nullopt, .name = {}});
  std::this_thread::sleep_for(30ms);
  job.report({.phase = "download", .done = 3, .total = std::nullopt, .name = {}});
  EXPECT_EQ(passed, (std::vector<std::uint64_t>{1, 3}));
}

TEST(Job, cancel_from_another_thread_is_seen_and_no_job_is_never_cancelled) {
  Job job;
  EXPECT_FALSE(cancelled(&job));
  // Joining before the check makes the flag set on the other thread the one that is read.
  std::thread([&] { job.cancel(); }).join();
  EXPECT_TRUE(cancelled(&job));
  // A null job reads as never cancelled, and report with a null job returns without calling
  // anything.
  EXPECT_FALSE(cancelled(nullptr));
  report(nullptr,
         {.phase = "scan", .done = 1, .total = std::nullopt, .name = {}});  // no job: nothing
}

}  // namespace
}  // namespace dederu
