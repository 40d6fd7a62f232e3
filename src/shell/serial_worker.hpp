#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace dederu::shell {

// One thread that runs the jobs it is given one at a time, in the order they were
// posted. The page's command calls run here, so the window's event loop stays free
// while a long transfer runs, and calls still never overlap.
class SerialWorker {
 public:
  // Move-only, so a job can own what it answers (a page call) and release it when
  // it is dropped.
  using Job = std::move_only_function<void()>;

  SerialWorker();
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void post(Job job);

  // True while a job runs or waits.
  bool busy() const;

  // Lets the running job finish, drops the waiting ones (releasing what they own)
  // and ends the thread.
  void stop();

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool running_job_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace dederu::shell
