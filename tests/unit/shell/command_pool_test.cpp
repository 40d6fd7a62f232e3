#include "shell/command_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dederu::shell {
namespace {

using namespace std::chrono_literals;

// A job that waits (on a node, a disk) holds none of the others: they all run and
// end while it still waits.
TEST(CommandPool, a_waiting_job_holds_none_of_the_others) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> long_started;
  constexpr int others = 20;
  std::atomic<int> done{0};
  std::promise<void> all_done;
  // Declared last, so that its threads are joined before what they use is gone.
  CommandPool pool(3);
  pool.post([&] {
    long_started.set_value();
    released.wait();
  });
  long_started.get_future().wait();
  for (int i = 0; i < others; ++i) {
    pool.post([&] {
      if (++done == others) all_done.set_value();
    });
  }
  // Bounded: the waiting job is released whatever happens, so the test ends.
  const bool others_ended = all_done.get_future().wait_for(10s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(others_ended);
  EXPECT_EQ(done, others);
}

// Beyond the bound, jobs wait in the queue until a thread comes free.
TEST(CommandPool, runs_at_most_its_threads_at_once_and_queues_the_rest) {
  constexpr std::size_t threads = 4;
  std::mutex mutex;
  std::vector<int> started;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> first_running{0};
  std::promise<void> first_all_running;
  std::promise<void> all_done;
  constexpr int jobs = 40;
  std::atomic<int> done{0};
  // Declared last, so that its threads are joined before what they use is gone.
  CommandPool pool(threads);
  for (int i = 0; i < jobs; ++i) {
    pool.post([&, i] {
      const int now = ++running;
      for (int seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard lock(mutex);
        started.push_back(i);
      }
      if (i < static_cast<int>(threads)) {
        if (++first_running == static_cast<int>(threads)) first_all_running.set_value();
        released.wait();
      }
      --running;
      if (++done == jobs) all_done.set_value();
    });
  }
  ASSERT_EQ(first_all_running.get_future().wait_for(10s), std::future_status::ready);
  {
    // The first ones hold every thread: nothing else has started.
    std::lock_guard lock(mutex);
    EXPECT_EQ(started.size(), threads);
  }
  release.set_value();
  ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(most_at_once, static_cast<int>(threads));
  EXPECT_EQ(started.size(), static_cast<std::size_t>(jobs));
}

TEST(CommandPool, runs_jobs_off_the_posting_thread_and_reports_busy_meanwhile) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::thread::id> ran_on;
  // Declared last, so that its threads are joined before what they use is gone.
  CommandPool worker;
  worker.post([&] {
    ran_on.set_value(std::this_thread::get_id());
    released.wait();
  });
  auto id = ran_on.get_future();
  ASSERT_EQ(id.wait_for(10s), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
  EXPECT_TRUE(worker.busy());
  release.set_value();
  for (int i = 0; i < 1000 && worker.busy(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(worker.busy());
}

TEST(CommandPool, stop_lets_the_running_job_finish_and_drops_the_waiting_ones) {
  std::atomic<int> finished{0};
  std::promise<void> started;
  {
    CommandPool worker(1);
    worker.post([&] {
      started.set_value();
      std::this_thread::sleep_for(200ms);
      ++finished;
    });
    worker.post([&] { finished += 100; });
    started.get_future().wait();
    worker.stop();
    worker.post([&] { finished += 1000; });
  }
  EXPECT_EQ(finished, 1);
}

// A queued page call is owned by its job: dropping the job at stop must release it,
// or its WebKit references would stay taken for ever.
TEST(CommandPool, stop_releases_what_the_dropped_jobs_own) {
  std::atomic<int> released{0};
  struct Owned {
    std::atomic<int>* released;
    ~Owned() { ++*released; }
  };
  std::promise<void> started;
  std::promise<void> release_first;
  {
    CommandPool worker(1);
    worker.post([&] {
      started.set_value();
      release_first.get_future().wait();
    });
    for (int i = 0; i < 3; ++i) {
      worker.post([owned = std::unique_ptr<Owned>(new Owned{&released})] { (void)owned; });
    }
    started.get_future().wait();
    EXPECT_EQ(released, 0);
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
