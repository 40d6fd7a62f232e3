/*
 * Runs posted jobs on its own thread, one at a time in posting order; all queue state sits under
 * one mutex, and stop drops the waiting jobs and joins the thread.
 */
#include "shell/serial_worker.hpp"

namespace dederu::shell {

SerialWorker::SerialWorker() : thread_([this] { run(); }) {}

SerialWorker::~SerialWorker() {
  stop();
}

void SerialWorker::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool SerialWorker::busy() const {
  std::lock_guard lock(mutex_);
  return running_job_ || !jobs_.empty();
}

void SerialWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void SerialWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    running_job_ = true;
    // The lock is released while the job runs, so post and busy still answer meanwhile;
    // running_job_ keeps busy true until the job returns.
    lock.unlock();
    job();
    lock.lock();
    running_job_ = false;
  }
}

}  // namespace dederu::shell
