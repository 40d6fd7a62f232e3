/*
 * Keeps the registry's maps under one mutex. An Entry files its job under its name when built,
 * first honouring any cancel that arrived early, and removes that same job when destroyed. cancel
 * reaches every job of a name, or else remembers the name.
 */
#include "main/job_registry.hpp"

namespace dederu::commands {

JobRegistry::Entry::Entry(JobRegistry& registry, std::string id, Job& job)
    : registry_(registry), id_(std::move(id)), job_(job) {
  std::lock_guard lock(registry_.mutex_);
  if (const auto early = registry_.early_cancels_.find(id_);
      early != registry_.early_cancels_.end()) {
    registry_.early_cancels_.erase(early);
    job_.cancel();
  }
  registry_.running_.emplace(id_, &job_);
}

JobRegistry::Entry::~Entry() {
  std::lock_guard lock(registry_.mutex_);
  auto [first, last] = registry_.running_.equal_range(id_);
  for (auto it = first; it != last; ++it) {
    // Several entries may share a name, so only the one holding this job is erased.
    if (it->second == &job_) {
      registry_.running_.erase(it);
      break;
    }
  }
}

void JobRegistry::cancel(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto [first, last] = running_.equal_range(id);
  if (first == last) {
    // At the cap, the set's first name in sort order is dropped to make room.
    if (early_cancels_.size() >= most_early_cancels) early_cancels_.erase(early_cancels_.begin());
    early_cancels_.emplace(id);
    return;
  }
  for (auto it = first; it != last; ++it) it->second->cancel();
}

void JobRegistry::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, job] : running_) job->cancel();
}

bool JobRegistry::any_running() const {
  std::lock_guard lock(mutex_);
  return !running_.empty();
}

}  // namespace dederu::commands
