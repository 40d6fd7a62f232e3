#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace dederu::sources {

// Runs tasks on a few threads, each task handed a buffer of its thread's own: the
// entries of a container are independent compressed streams, so they decode side by
// side, while the caller takes their results in its own order through the futures.
// Memory stays at one buffer per thread, whatever the tasks.
template <class Result>
class DecodePool {
 public:
  using Task = std::packaged_task<Result(std::span<std::uint8_t>)>;

  DecodePool(unsigned threads, std::size_t buffer_size) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this, buffer_size] { work(buffer_size); });
    }
  }
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;
  // Runs the tasks already handed over to their end, then joins.
  ~DecodePool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    threads_.clear();
  }

  std::future<Result> submit(Task task) {
    auto future = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    changed_.notify_one();
    return future;
  }

 private:
  void work(std::size_t buffer_size) {
    std::vector<std::uint8_t> buffer(buffer_size);
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task(buffer);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace dederu::sources
