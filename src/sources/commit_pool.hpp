#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/file_writer.hpp"
#include "common/result.hpp"

namespace dederu::sources {

// Puts written entries into place on a few threads. Each commit flushes its file and
// its folder to disk and waits for it; a journaling file system writes flushes that
// wait side by side in one go, so a study of a thousand images takes seconds
// instead of a flush's latency a thousand times over.
class CommitPool {
 public:
  explicit CommitPool(unsigned threads);
  CommitPool(const CommitPool&) = delete;
  CommitPool& operator=(const CommitPool&) = delete;
  ~CommitPool();

  // Commits `file` under `name` (keeping files of other content) in the background.
  // `target` names the place (folder and name). Files of one target are flushed side
  // by side like any others, but each takes its name only after the earlier ones of
  // its target took theirs, so entries of one name take their places in container
  // order; and the entries of one target are one series of names (NameSeries): a
  // container of thousands of entries of one name takes time in proportion to them.
  void submit(std::string target, PendingFile file, std::string name);

  // Whether a commit has failed: the caller stops handing over more.
  bool failed();

  // Waits until every file handed over is in place (or has failed).
  void wait_idle();

  // Waits for every commit; the failure of the first one submitted that failed.
  Status finish();

 private:
  struct Job {
    std::size_t order;
    std::string target;
    PendingFile file;
    std::string name;
  };

  void work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  // Per target, the jobs not yet placed, in the order they were submitted.
  std::unordered_map<std::string, std::deque<std::size_t>> unplaced_;
  // Per target that took a numbered name, where the next search goes on.
  std::unordered_map<std::string, NameSeries> series_;
  std::size_t submitted_ = 0;
  std::size_t busy_ = 0;
  std::optional<std::pair<std::size_t, std::string>> first_failure_;
  bool stopping_ = false;
  std::size_t limit_;
  std::vector<std::jthread> threads_;
};

}  // namespace dederu::sources
