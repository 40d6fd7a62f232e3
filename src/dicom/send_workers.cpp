#include "dicom/send_workers.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace dederu::dicom {

namespace {

// Which file goes next, and what became of each. A file in flight on an association
// that may still hand it back keeps the others from ending: it may need one of them.
class Schedule {
 public:
  Schedule(std::size_t files, const Job* job, const SendWatcher& watcher)
      : outcomes_(files), job_(job), watcher_(watcher) {}

  std::optional<std::size_t> take(bool may_hand_back) {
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
        if (may_hand_back) ++uncertain_;
        if (watcher_.started) watcher_.started(*file);
        return file;
      }
      if (uncertain_ == 0) return std::nullopt;
      changed_.wait(lock);
    }
  }

  void end(std::size_t file, StoreOutcome outcome, bool may_hand_back) {
    std::lock_guard lock(mutex_);
    if (may_hand_back) --uncertain_;
    if (watcher_.ended) watcher_.ended(file, outcome);
    outcomes_[file] = std::move(outcome);
    changed_.notify_all();
  }

  void hand_back(std::size_t file) {
    std::lock_guard lock(mutex_);
    --uncertain_;
    handed_back_.insert(file);
    changed_.notify_all();
  }

  std::vector<std::optional<StoreOutcome>> outcomes() && { return std::move(outcomes_); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<StoreOutcome>> outcomes_;
  std::size_t next_ = 0;
  std::set<std::size_t> handed_back_;
  std::size_t uncertain_ = 0;
  const Job* job_;
  const SendWatcher& watcher_;
};

// A further association proves itself with its first answer: until then a broken
// link means the node would not have it, and its file goes to another association.
void run_link(Schedule& schedule, StoreLink& link, bool first) {
  bool may_hand_back = !first;
  while (auto file = schedule.take(may_hand_back)) {
    auto outcome = link.store(*file);
    if (may_hand_back && outcome.link_lost) {
      schedule.hand_back(*file);
      break;
    }
    schedule.end(*file, std::move(outcome), may_hand_back);
    may_hand_back = false;
  }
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
    for (std::size_t i = 0; i < more; ++i) {
      threads.emplace_back([&schedule, &open_more] {
        auto link = open_more();
        if (link) run_link(schedule, **link, false);
      });
    }
    run_link(schedule, *first, true);
  }
  return std::move(schedule).outcomes();
}

}  // namespace dederu::dicom
