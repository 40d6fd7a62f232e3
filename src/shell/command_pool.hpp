#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dederu::shell {

// A fixed number of threads that run the jobs they are given side by side, each job
// starting in the order posted once a thread is free; the others wait in the queue.
// The page's command calls run here, so the window's event loop stays free and a
// call that waits on a node, a server or a disk holds none that has nothing to do
// with it. What must keep an order keeps it by the resource it touches.
class CommandPool {
 public:
  // Move-only, so a job can own what it answers (a page call) and release it when
  // it is dropped.
  using Job = std::move_only_function<void()>;

  // The most commands running at once in the window: a few more than the cores, as
  // most of them wait on a peer or a disk, and few enough that each one's files and
  // sockets stay far below the open-file limit.
  static constexpr std::size_t default_threads = 8;

  explicit CommandPool(std::size_t threads = default_threads);
  ~CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;

  void post(Job job);

  // True while a job runs or waits.
  bool busy() const;

  // Lets the running jobs finish, drops the waiting ones (releasing what they own)
  // and ends the threads.
  void stop();

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t running_jobs_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dederu::shell
