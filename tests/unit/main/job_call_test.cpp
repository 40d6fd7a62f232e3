// Calls that name a job: the handler gets it, cancel reaches it from another thread
// (also before it starts), and its progress leaves the table as event objects.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "main/command_table.hpp"

namespace dederu::commands {
namespace {

using namespace std::chrono_literals;

// "wait" runs until its job is cancelled (or five seconds pass) and reports twice.
CommandTable job_table(std::atomic<bool>& started) {
  CommandTable table;
  table.add("wait", {"label"}, [&started](std::string label, Job* job) -> Result<std::string> {
    if (job == nullptr) return label + ": no job";
    report(job, {.phase = "send", .done = 1, .total = 2, .name = label});
    started = true;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!job->cancelled() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    report(job, {.phase = "send", .done = 2, .total = 2, .name = {}}, true);
    return fail(job->cancelled() ? std::string(cancelled_text) : label + ": not cancelled");
  });
  return table;
}

TEST(JobCall, a_call_without_job_id_runs_as_before_with_no_job) {
  std::atomic<bool> started = false;
  const auto table = job_table(started);
  const auto result = table.call("wait", Json{{"label", "a"}, {"jobId", 7}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->line, R"("a: no job")");
  EXPECT_FALSE(table.jobs_running());
}

TEST(JobCall, cancel_reaches_the_running_job_and_progress_leaves_as_events) {
  std::atomic<bool> started = false;
  const auto table = job_table(started);
  std::vector<Json> events;
  std::thread canceller([&] {
    while (!started) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(table.jobs_running());
    table.cancel_job("other");  // names no running job: kept for later, reaches nothing now
    table.cancel_job("job-1");
  });
  const auto result = table.call("wait", Json{{"label", "a"}, {"jobId", "job-1"}},
                                 [&](const Json& event) { events.push_back(event); });
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Abgebrochen");
  EXPECT_FALSE(table.jobs_running());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(), R"({"jobId":"job-1","phase":"send","done":1,"total":2,"name":"a"})");
  EXPECT_EQ(events[1]["done"], 2);
}

TEST(JobCall, a_cancel_that_arrives_before_the_call_starts_cancels_it_at_once) {
  std::atomic<bool> started = false;
  const auto table = job_table(started);
  table.cancel_job("job-2");
  const auto begun = std::chrono::steady_clock::now();
  const auto result = table.call("wait", Json{{"label", "b"}, {"jobId", "job-2"}});
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Abgebrochen");
  // Used up: the next call of that name runs (and is cancelled by cancel_all_jobs).
  std::thread canceller([&] {
    while (!table.jobs_running()) std::this_thread::sleep_for(1ms);
    table.cancel_all_jobs();
  });
  const auto again = table.call("wait", Json{{"label", "b"}, {"jobId", "job-2"}});
  canceller.join();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Abgebrochen");
}

}  // namespace
}  // namespace dederu::commands
