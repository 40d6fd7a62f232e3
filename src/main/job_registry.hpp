#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/job.hpp"

namespace dederu::commands {

// The jobs of the calls now running, by the name the page gave them, so that a
// cancel request (which arrives on another thread, never behind the job) can reach
// its job. A cancel for a name not yet running is kept until a call of that name
// starts: the call may still be waiting for its turn.
class JobRegistry {
 public:
  // Registers `job` under `id` for as long as the returned guard lives.
  class Entry {
   public:
    Entry(JobRegistry& registry, std::string id, Job& job);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    JobRegistry& registry_;
    std::string id_;
    Job& job_;
  };

  void cancel(std::string_view id);
  void cancel_all();
  bool any_running() const;

 private:
  // Cancels for names that have not started yet; the page names each call anew, so
  // a few are plenty, and an old one is dropped to keep the set small.
  static constexpr std::size_t most_early_cancels = 64;

  mutable std::mutex mutex_;
  std::multimap<std::string, Job*, std::less<>> running_;
  std::set<std::string, std::less<>> early_cancels_;
};

}  // namespace dederu::commands
