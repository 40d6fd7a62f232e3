#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal_fixture.hpp"

namespace dederu::journal {
namespace {

std::vector<std::string> payloads(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.payload);
  return out;
}

// A run's report lists its own entries, oldest first, however many other runs logged
// since: the whole send log's newest entries would leave an older run's out.
TEST_F(JournalTest, a_runs_log_holds_its_own_entries_oldest_first) {
  auto journal = open();
  auto first = journal.start_run(dlx_run(2));
  auto second = journal.start_run(dlx_run(1));
  ASSERT_TRUE(first && second);
  const Id study = first->studies[1].id;
  ASSERT_TRUE(journal.log({first->id, std::nullopt, std::nullopt, R"({"n":1})", false}));
  ASSERT_TRUE(journal.log({second->id, std::nullopt, std::nullopt, R"({"n":2})", false}));
  // Given by its study alone, the entry still belongs to its run.
  ASSERT_TRUE(journal.log({std::nullopt, study, std::nullopt, R"({"n":3})", false}));
  ASSERT_TRUE(journal.log({std::nullopt, std::nullopt, std::nullopt, R"({"n":4})", false}));

  const struct {
    Id run;
    std::size_t limit;
    std::vector<std::string> expected;
  } cases[] = {
      {first->id, 10, {R"({"n":1})", R"({"n":3})"}},
      {first->id, 1, {R"({"n":1})"}},
      {second->id, 10, {R"({"n":2})"}},
      {second->id + 1, 10, {}},
  };
  for (const auto& c : cases) {
    auto log = journal.run_log(c.run, c.limit);
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(payloads(*log), c.expected) << "run " << c.run << " limit " << c.limit;
  }
  auto log = journal.run_log(first->id, 10);
  EXPECT_EQ((*log)[1].study_id, study);
  EXPECT_EQ((*log)[1].run_id, first->id);
}

}  // namespace
}  // namespace dederu::journal
