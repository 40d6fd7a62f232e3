/*
 * Drives send_over_links with scripted store links that record, under one shared mutex, which
 * files each link stored and whether it was released. The run helper hands over link 0 as the
 * first association, plus an opener that numbers further links from 1 and counts every attempt; a
 * watcher records each file started and ended. The tests check that each file is sent exactly once
 * and that each link's share stays in list order. They also check that refused, lost or failing
 * links are handled as one association would handle them, that a cancel stops new files, and that
 * links are released.
 */
#include "dicom/send_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace dederu::dicom {
namespace {

// What the links of one send did, as the node would see it.
struct Node {
  std::mutex mutex;
  std::map<int, std::vector<std::size_t>> stored;  // per link, the files it took, in order
  std::map<int, bool> released;
  // Counts every call of the opener, refused ones included.
  int opened = 0;
};

// How a link behaves.
struct LinkScript {
  bool refuse = false;            // the node will not have it
  bool lose_first = false;        // the node aborts it on its first file
  bool fail_all = false;          // every file fails with a status
  bool lose_after_first = false;  // answers its first file, then the link is gone
};

class ScriptedLink final : public StoreLink {
 public:
  ScriptedLink(Node& node, int id, LinkScript script, std::function<void(std::size_t)> on_store)
      : node_(node), id_(id), script_(script), on_store_(std::move(on_store)) {}

  // The file joins this link's share before its outcome is chosen, so a file the link then loses
  // still appears there; lose_first and lose_after_first are checked before fail_all, and
  // lose_after_first fails every file after the first with link_lost.
  StoreOutcome store(std::size_t file) override {
    // Called before the lock is taken, so the cancel test can cancel the job from within a store.
    if (on_store_) on_store_(file);
    // A short wait lets the links of a send interleave as over a network.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard lock(node_.mutex);
    node_.stored[id_].push_back(file);
    if (script_.lose_first && node_.stored[id_].size() == 1) {
      return {.sent = false, .error = "aborted", .link_lost = true};
    }
    if (script_.lose_after_first && node_.stored[id_].size() > 1) {
      return {.sent = false, .error = "Connection closed by peer", .link_lost = true};
    }
    if (script_.fail_all) return {.sent = false, .error = "status", .link_lost = false};
    return {.sent = true, .error = {}, .link_lost = false};
  }
  void release() override {
    std::lock_guard lock(node_.mutex);
    node_.released[id_] = true;
  }

 private:
  Node& node_;
  int id_;
  LinkScript script_;
  std::function<void(std::size_t)> on_store_;
};

struct Run {
  // One entry per file; an empty entry means the file was never handled, as after a cancel.
  std::vector<std::optional<StoreOutcome>> outcomes;
  std::vector<std::size_t> started;
  std::vector<std::size_t> ended;
};

// Link 0 is the first association; the others are opened by the scheduler in turn.
Run run(Node& node, std::size_t files, unsigned links, std::vector<LinkScript> scripts,
        Job* job = nullptr, std::function<void(std::size_t)> on_store = {}) {
  // Gives every link id below links a script, by default one that stores normally; the opener
  // indexes by id, so it relies on no more than links - 1 further opens.
  scripts.resize(links);
  Run out;
  const SendWatcher watcher{
      .started = [&](std::size_t file) { out.started.push_back(file); },
      .ended = [&](std::size_t file, const StoreOutcome&) { out.ended.push_back(file); }};
  // Atomic so that ids stay distinct if further links are opened from several threads.
  std::atomic<int> next_id{1};
  const OpenStoreLink open_more = [&]() -> Result<std::unique_ptr<StoreLink>> {
    const int id = next_id++;
    {
      std::lock_guard lock(node.mutex);
      ++node.opened;
    }
    // The attempt is counted before the refusal, which the refused cases rely on when they expect
    // three opens.
    if (scripts[static_cast<std::size_t>(id)].refuse) return fail("refused");
    return std::make_unique<ScriptedLink>(node, id, scripts[static_cast<std::size_t>(id)],
                                          on_store);
  };
  out.outcomes =
      send_over_links(files, links, std::make_unique<ScriptedLink>(node, 0, scripts[0], on_store),
                      open_more, job, watcher);
  return out;
}

// Sorted shares mean each link took its files in list order; the tally then shows no file was
// skipped or sent twice.
void expect_each_file_once_in_list_order_per_link(const Node& node, std::size_t files) {
  std::vector<int> taken(files, 0);
  for (const auto& [id, share] : node.stored) {
    EXPECT_TRUE(std::is_sorted(share.begin(), share.end())) << "link " << id;
    for (auto file : share) ++taken[file];
  }
  for (std::size_t i = 0; i < files; ++i) EXPECT_EQ(taken[i], 1) << "file " << i;
}

TEST(SendWorkers, files_spread_over_the_links_each_share_in_list_order_each_file_once) {
  struct Case {
    const char* name;
    std::size_t files;
    unsigned links;
    int links_opened;  // further links the scheduler opens
  };
  // links_opened is one less than the smaller of links and files: two files need only one further
  // link, and one file needs none.
  for (const auto& c : {Case{"one_link", 7, 1, 0}, Case{"four_links", 40, 4, 3},
                        Case{"more_links_than_files", 2, 8, 1}, Case{"single_file", 1, 4, 0}}) {
    SCOPED_TRACE(c.name);
    Node node;
    const auto result = run(node, c.files, c.links, {});
    expect_each_file_once_in_list_order_per_link(node, c.files);
    EXPECT_EQ(node.opened, c.links_opened);
    ASSERT_EQ(result.outcomes.size(), c.files);
    for (const auto& outcome : result.outcomes) {
      ASSERT_TRUE(outcome);
      EXPECT_TRUE(outcome->sent);
    }
    EXPECT_EQ(result.started.size(), c.files);
    EXPECT_EQ(result.ended.size(), c.files);
    for (const auto& [id, share] : node.stored) EXPECT_TRUE(node.released[id]) << id;
    // Released entries match the links that existed, so no opened link was left unreleased.
    EXPECT_EQ(node.released.size(), static_cast<std::size_t>(1 + c.links_opened));
  }
}

TEST(SendWorkers, four_links_share_the_work) {
  Node node;
  run(node, 200, 4, {});
  EXPECT_EQ(node.stored.size(), 4u);
  // With 200 files, each of the four links taking more than 10 shows the work is spread rather
  // than left to one link.
  for (const auto& [id, share] : node.stored) EXPECT_GT(share.size(), 10u) << id;
}

TEST(SendWorkers, a_refused_or_at_once_aborted_link_fails_no_file_and_is_not_tried_again) {
  struct Case {
    const char* name;
    std::vector<LinkScript> scripts;
  };
  for (const auto& c :
       {Case{"refused", {{}, {.refuse = true}, {.refuse = true}, {.refuse = true}}},
        Case{"aborted_at_first_file",
             {{}, {.lose_first = true}, {.lose_first = true}, {.lose_first = true}}},
        Case{"one_of_three_refused", {{}, {}, {.refuse = true}, {}}}}) {
    SCOPED_TRACE(c.name);
    Node node;
    const auto result = run(node, 30, 4, c.scripts);
    EXPECT_EQ(node.opened, 3);  // each further link tried once
    for (std::size_t i = 0; i < result.outcomes.size(); ++i) {
      ASSERT_TRUE(result.outcomes[i]) << i;
      EXPECT_TRUE(result.outcomes[i]->sent) << i;
    }
    EXPECT_EQ(result.ended.size(), 30u);
    // A file an aborted link took is stored again elsewhere, as the next file of that
    // link; apart from those, each share keeps list order.
    std::set<std::size_t> handed_back;
    for (const auto& [id, share] : node.stored) {
      // A link that aborts on its first file stores only that file, which another link then sends.
      if (c.scripts[static_cast<std::size_t>(id)].lose_first) handed_back.insert(share.front());
    }
    std::vector<int> sent(30, 0);
    for (const auto& [id, share] : node.stored) {
      std::vector<std::size_t> own;
      std::copy_if(share.begin(), share.end(), std::back_inserter(own),
                   [&](std::size_t file) { return !handed_back.contains(file); });
      EXPECT_TRUE(std::is_sorted(own.begin(), own.end())) << id;
      const bool lost_first = c.scripts[static_cast<std::size_t>(id)].lose_first;
      if (lost_first) {
        EXPECT_EQ(share.size(), 1u) << id;
      }
      // Skips the aborted first file of such a link, so each file is counted once, where it was
      // actually sent.
      for (std::size_t k = lost_first ? 1 : 0; k < share.size(); ++k) ++sent[share[k]];
    }
    for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(sent[i], 1) << i;
    for (const auto& [id, share] : node.stored) EXPECT_TRUE(node.released[id]) << id;
  }
}

TEST(SendWorkers, the_first_link_keeps_its_failures_as_one_association_would) {
  Node node;
  // With only the first link, its abort on file 0 becomes that file's outcome, and the link still
  // takes files 1 to 4 instead of being dropped.
  const auto result = run(node, 5, 1, {{.lose_first = true}});
  ASSERT_TRUE(result.outcomes[0]);
  EXPECT_FALSE(result.outcomes[0]->sent);
  EXPECT_EQ(result.outcomes[0]->error, "aborted");
  EXPECT_EQ(node.stored[0], (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(SendWorkers, a_link_lost_after_its_first_answer_hands_its_file_back_and_takes_no_more) {
  struct Case {
    const char* name;
    unsigned links;
    std::vector<LinkScript> scripts;
  };
  for (const auto& c :
       {Case{"a_further_link", 4, {{}, {}, {.lose_after_first = true}, {}}},
        Case{"two_of_four", 4, {{}, {.lose_after_first = true}, {.lose_after_first = true}, {}}},
        Case{"all_further_links",
             3,
             {{}, {.lose_after_first = true}, {.lose_after_first = true}}}}) {
    SCOPED_TRACE(c.name);
    Node node;
    const auto result = run(node, 40, c.links, c.scripts);
    for (std::size_t i = 0; i < result.outcomes.size(); ++i) {
      ASSERT_TRUE(result.outcomes[i]) << i;
      EXPECT_TRUE(result.outcomes[i]->sent) << i;
    }
    EXPECT_EQ(result.ended.size(), 40u);
    std::vector<int> sent(40, 0);
    for (const auto& [id, share] : node.stored) {
      const bool lost = c.scripts[static_cast<std::size_t>(id)].lose_after_first;
      // At most one file answered and one lost with the link; nothing more went its way.
      if (lost) {
        EXPECT_LE(share.size(), 2u) << id;
        // Only the first file of a lost link was answered; the second, if any, went back and was
        // sent elsewhere.
        ++sent[share.front()];
      } else {
        for (auto file : share) ++sent[file];
      }
      EXPECT_TRUE(node.released[id]) << id;
    }
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(sent[i], 1) << i;
  }
}

TEST(SendWorkers, the_last_link_left_ends_the_files_as_one_association_would) {
  Node node;
  // The further link is refused: the first one is the last left from the start.
  const auto result = run(node, 10, 2, {{.lose_after_first = true}, {.refuse = true}});
  std::size_t sent = 0;
  std::size_t lost = 0;
  for (const auto& outcome : result.outcomes) {
    ASSERT_TRUE(outcome);
    sent += outcome->sent ? 1 : 0;
    lost += outcome->link_lost ? 1 : 0;
  }
  // Link 0 answers file 0 and loses the link on file 1; with no other link, that file and the
  // eight after it all end as lost, giving 1 sent and 9 lost.
  EXPECT_EQ(sent, 1u);
  EXPECT_EQ(lost, 9u);
  EXPECT_EQ(result.ended.size(), 10u);
}

TEST(SendWorkers, failures_of_a_proven_link_stay_failures) {
  Node node;
  // Link 1 answers every file with a failure status that is not a link loss; those files are not
  // handed to link 0, so the failures equal link 1's share.
  const auto result = run(node, 20, 2, {{}, {.fail_all = true}});
  std::size_t failed = 0;
  for (const auto& outcome : result.outcomes) failed += outcome && !outcome->sent ? 1 : 0;
  EXPECT_EQ(failed, node.stored[1].size());
  EXPECT_EQ(result.ended.size(), 20u);
}

TEST(SendWorkers, cancel_starts_no_file_lets_those_on_the_wire_end_and_releases_every_link) {
  Node node;
  Job job;
  std::atomic<int> stores{0};
  const auto result = run(node, 400, 4, {}, &job, [&](std::size_t) {
    // The 20th store, counted across all links, cancels the job from inside that store.
    if (++stores == 20) job.cancel();
  });
  std::size_t handled = 0;
  for (const auto& outcome : result.outcomes) handled += outcome ? 1 : 0;
  // The file that cancelled and at most one more per other link were on the wire.
  EXPECT_GE(handled, 20u);
  // 20 stores plus at most one more on each of the three other links gives 23.
  EXPECT_LE(handled, 23u);
  // Every handled file was both started and ended, so no file on the wire went unreported.
  EXPECT_EQ(result.started.size(), handled);
  EXPECT_EQ(result.ended.size(), handled);
  for (const auto& [id, share] : node.stored) EXPECT_TRUE(node.released[id]) << id;
}

}  // namespace
}  // namespace dederu::dicom
