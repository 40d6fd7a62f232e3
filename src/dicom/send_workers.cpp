#include "dicom/send_workers.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace dederu::dicom {

namespace {

// Which file goes next, and what became of each. A file in flight keeps the idle
// associations from leaving: its association may lose its link and hand it back.
class Schedule {
 public:
  Schedule(std::size_t files, const Job* job, const SendWatcher& watcher)
      : outcomes_(files), job_(job), watcher_(watcher) {}

  // An association that came about joins; it leaves by `leave` or `hand_back`.
  void join() {
    std::lock_guard lock(mutex_);
    ++links_;
  }

  std::optional<std::size_t> take() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (cancelled(job_)) return std::nullopt;
      std::optional<std::size_t> file;
      if (!handed_back_.empty()) {
        file = *handed_back_.begin();
        handed_back_.erase(handed_back_.begin());
      } else if (next_ < outcomes_.size()) {
        file = next_++;
      }
      if (file) {
        ++in_flight_;
        if (watcher_.started) watcher_.started(*file);
        return file;
      }
      if (in_flight_ == 0) return std::nullopt;
      changed_.wait(lock);
    }
  }

  void end(std::size_t file, StoreOutcome outcome) {
    std::lock_guard lock(mutex_);
    --in_flight_;
    if (watcher_.ended) watcher_.ended(file, outcome);
    outcomes_[file] = std::move(outcome);
    changed_.notify_all();
  }

  // An association whose link is lost gives its file to the others and leaves, as
  // long as another one is there to take it; the last one ends the file as it is.
  bool hand_back(std::size_t file) {
    std::lock_guard lock(mutex_);
    if (links_ <= 1) return false;
    --links_;
    --in_flight_;
    handed_back_.insert(file);
    changed_.notify_all();
    return true;
  }

  void leave() {
    std::lock_guard lock(mutex_);
    --links_;
    changed_.notify_all();
  }

  std::vector<std::optional<StoreOutcome>> outcomes() && { return std::move(outcomes_); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<StoreOutcome>> outcomes_;
  std::size_t next_ = 0;
  std::set<std::size_t> handed_back_;
  std::size_t in_flight_ = 0;
  std::size_t links_ = 0;
  const Job* job_;
  const SendWatcher& watcher_;
};

// A link lost (the node aborted or closed it, before or after answers) takes no more
// files: the healthy associations send them, one per answer, instead of this one
// failing each at once.
void run_link(Schedule& schedule, StoreLink& link) {
  bool left = false;
  while (auto file = schedule.take()) {
    auto outcome = link.store(*file);
    if (outcome.link_lost && schedule.hand_back(*file)) {
      left = true;
      break;
    }
    schedule.end(*file, std::move(outcome));
  }
  if (!left) schedule.leave();
  link.release();
}

}  // namespace

std::vector<std::optional<StoreOutcome>> send_over_links(std::size_t files, unsigned links,
                                                         std::unique_ptr<StoreLink> first,
                                                         const OpenStoreLink& open_more,
                                                         const Job* job,
                                                         const SendWatcher& watcher) {
  Schedule schedule(files, job, watcher);
  const std::size_t more = files > 1 ? std::min<std::size_t>(std::max(links, 1U), files) - 1 : 0;
  {
    std::vector<std::jthread> threads;
    threads.reserve(more);
    schedule.join();
    for (std::size_t i = 0; i < more; ++i) {
      threads.emplace_back([&schedule, &open_more] {
        auto link = open_more();
        if (!link) return;
        schedule.join();
        run_link(schedule, **link);
      });
    }
    run_link(schedule, *first);
  }
  return std::move(schedule).outcomes();
}

}  // namespace dederu::dicom
