/*
 * Flushes pending files on several threads, yet lets each target's files take their names strictly
 * in submission order, carries each target's name series from one placement to the next, and keeps
 * the failure of the earliest-submitted job.
 */
#include "sources/commit_pool.hpp"

namespace dederu::sources {

CommitPool::CommitPool(unsigned threads) : limit_(2 * static_cast<std::size_t>(threads)) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

CommitPool::~CommitPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  threads_.clear();  // joins; the queue is drained first
}

void CommitPool::submit(std::string target, PendingFile file, std::string name) {
  std::unique_lock lock(mutex_);
  // Back-pressure: queued plus running jobs stay under twice the thread count, so with 4 threads
  // the ninth submit waits until one finishes.
  changed_.wait(lock, [&] { return queue_.size() + busy_ < limit_; });
  // The order joins its target's turn list first, so the list's front is always that target's
  // earliest unplaced job.
  unplaced_[target].push_back(submitted_);
  queue_.push_back(Job{submitted_++, std::move(target), std::move(file), std::move(name)});
  lock.unlock();
  changed_.notify_all();
}

bool CommitPool::failed() {
  std::lock_guard lock(mutex_);
  return first_failure_.has_value();
}

void CommitPool::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
}

Status CommitPool::finish() {
  wait_idle();
  std::lock_guard lock(mutex_);
  if (first_failure_) return fail(first_failure_->second);
  return {};
}

void CommitPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Only an empty queue ends a thread, so stopping still drains every job submitted.
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    auto flushed = job.file.flush();
    lock.lock();
    // Jobs leave the queue in the order they came, so an earlier job of the target is
    // in another thread's hands by now and takes its turn without waiting for this one.
    auto& turns = unplaced_[job.target];
    changed_.wait(lock, [&] { return turns.front() == job.order; });
    const auto known = series_.find(job.target);
    NameSeries series = known != series_.end() ? known->second : NameSeries{};
    lock.unlock();
    auto placed = flushed ? job.file.place(job.name, Placement::keep_others, &series)
                          : Result<std::filesystem::path>(fail(std::move(flushed.error())));
    lock.lock();
    if (series.last > 1) series_[job.target] = series;
    turns.pop_front();
    if (turns.empty()) unplaced_.erase(job.target);
    changed_.notify_all();
    lock.unlock();
    // Syncing after the turn is handed on lets the next file of the target take its name
    // meanwhile.
    if (placed) {
      if (auto synced = job.file.sync_placed(); !synced) placed = fail(std::move(synced.error()));
    }
    lock.lock();
    --busy_;
    // If jobs 5 then 3 fail, 3 replaces 5, so finish reports the earliest submitted.
    if (!placed && (!first_failure_ || job.order < first_failure_->first)) {
      first_failure_.emplace(job.order, std::move(placed.error()));
    }
    changed_.notify_all();
  }
}

}  // namespace dederu::sources
