#include "shell/command_pool.hpp"

#include <algorithm>

namespace dederu::shell {

CommandPool::CommandPool(std::size_t threads) {
  threads_.reserve(std::max<std::size_t>(threads, 1));
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    threads_.emplace_back([this] { run(); });
  }
}

CommandPool::~CommandPool() {
  stop();
}

void CommandPool::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool CommandPool::busy() const {
  std::lock_guard lock(mutex_);
  return running_jobs_ > 0 || !jobs_.empty();
}

void CommandPool::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  // Released outside the lock: what a job owns may take time to let go.
  dropped.clear();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void CommandPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_jobs_;
    lock.unlock();
    job();
    // Dropped before the count falls, so that busy() covers what the job owns.
    job = nullptr;
    lock.lock();
    --running_jobs_;
  }
}

}  // namespace dederu::shell
