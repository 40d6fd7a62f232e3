/*
 * Tests SerialWorker, which runs posted jobs one after another on a thread of its own and reports
 * busy while a job runs. On stop it lets the running job end and drops and destroys the queued
 * ones. Each test synchronises through promises with a bounded wait rather than sleeping for a
 * fixed time.
 */
#include "shell/serial_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace dederu::shell {
namespace {

using namespace std::chrono_literals;

TEST(SerialWorker, runs_jobs_one_at_a_time_in_the_order_posted) {
  SerialWorker worker;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::promise<void> all_done;
  constexpr int jobs = 50;
  for (int i = 0; i < jobs; ++i) {
    worker.post([&, i] {
      // running counts the jobs currently inside their body, and most_at_once keeps its peak,
      // which stays 1 only if no two jobs overlapped.
      const int now = ++running;
      if (now > most_at_once) most_at_once = now;
      // Every tenth job pauses, so that a job started early on another thread would overlap it.
      if (i % 10 == 0) std::this_thread::sleep_for(2ms);
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      --running;
      // Set by the last job; with jobs run in posting order, all the others have finished by then.
      if (i == jobs - 1) all_done.set_value();
    });
  }
  ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
  std::vector<int> expected(jobs);
  for (int i = 0; i < jobs; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most_at_once, 1);
}

TEST(SerialWorker, runs_jobs_off_the_posting_thread_and_reports_busy_meanwhile) {
  SerialWorker worker;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::thread::id> ran_on;
  worker.post([&] {
    ran_on.set_value(std::this_thread::get_id());
    released.wait();
  });
  auto id = ran_on.get_future();
  ASSERT_EQ(id.wait_for(10s), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
  EXPECT_TRUE(worker.busy());
  release.set_value();
  // busy may drop only after the job returns on the worker thread, so this polls for up to about a
  // second.
  for (int i = 0; i < 1000 && worker.busy(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(worker.busy());
}

TEST(SerialWorker, stop_lets_the_running_job_finish_and_drops_the_waiting_ones) {
  std::atomic<int> finished{0};
  std::promise<void> started;
  {
    SerialWorker worker;
    worker.post([&] {
      started.set_value();
      std::this_thread::sleep_for(200ms);
      ++finished;
    });
    // Still queued when stop is called, so it must never run.
    worker.post([&] { finished += 100; });
    started.get_future().wait();
    worker.stop();
    // Posted after stop; it does not run either, which leaves finished at 1.
    worker.post([&] { finished += 1000; });
  }
  EXPECT_EQ(finished, 1);
}

// A queued page call is owned by its job: dropping the job at stop must release it,
// or its WebKit references would stay taken for ever.
TEST(SerialWorker, stop_releases_what_the_dropped_jobs_own) {
  std::atomic<int> released{0};
  struct Owned {
    std::atomic<int>* released;
    ~Owned() { ++*released; }
  };
  std::promise<void> started;
  std::promise<void> release_first;
  {
    SerialWorker worker;
    worker.post([&] {
      started.set_value();
      release_first.get_future().wait();
    });
    for (int i = 0; i < 3; ++i) {
      // Each of these jobs owns an Owned through a unique_ptr; destroying the job without running
      // it is what increments released.
      worker.post([owned = std::unique_ptr<Owned>(new Owned{&released})] { (void)owned; });
    }
    started.get_future().wait();
    EXPECT_EQ(released, 0);
    // stop waits for the running first job, so another thread has to release it; the 50 ms delay
    // lets stop begin waiting first.
    std::thread unblock([&] {
      std::this_thread::sleep_for(50ms);
      release_first.set_value();
    });
    worker.stop();
    unblock.join();
    EXPECT_EQ(released, 3);
  }
}

}  // namespace
}  // namespace dederu::shell
