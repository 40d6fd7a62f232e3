#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "journal/journal.hpp"
#include "journal_fixture.hpp"

namespace dederu::journal {
namespace {

TEST_F(JournalTest, a_check_at_the_pacs_waits_in_the_journal_until_it_has_its_answer) {
  auto run = std::optional<journal::Run>();
  std::vector<Id> checks;
  {
    auto journal = open();
    auto started = journal.start_run(dlx_run(2));
    ASSERT_TRUE(started);
    run = *started;
    for (const auto& study : run->studies) {
      auto id = journal.begin_confirmation(
          std::nullopt, study.id,
          R"({"studyInstanceUID":"1.2.)" + std::to_string(study.id) + R"("})");
      ASSERT_TRUE(id) << id.error();
      checks.push_back(*id);
    }
    ASSERT_TRUE(journal.end_confirmation(checks[0]));
  }
  // After a close, the check still waiting is there, with its run found from its study.
  auto journal = open();
  auto pending = journal.pending_confirmations();
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_EQ(pending->size(), 1U);
  EXPECT_EQ((*pending)[0].id, checks[1]);
  EXPECT_EQ((*pending)[0].run_id, run->id);
  EXPECT_EQ((*pending)[0].study_id, run->studies[1].id);
  EXPECT_EQ((*pending)[0].request,
            R"({"studyInstanceUID":"1.2.)" + std::to_string(run->studies[1].id) + R"("})");

  // A check naming no study the journal holds is refused; one of no run is kept.
  auto unknown = journal.begin_confirmation(std::nullopt, 9999, "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            "Importjournal: die Prüfung nennt einen Lauf oder eine Studie, die es nicht gibt");
  EXPECT_TRUE(journal.begin_confirmation(std::nullopt, std::nullopt, "{}"));

  // Pruned with its run.
  ASSERT_TRUE(journal.finish_run(run->id, RunState::done));
  advance(std::chrono::hours(24 * 2));
  ASSERT_TRUE(journal.prune(1));
  pending = journal.pending_confirmations();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1U);
  EXPECT_EQ((*pending)[0].run_id, std::nullopt);
}

TEST_F(JournalTest, a_journal_of_the_layout_before_gets_the_checks_table_in_place) {
  Id run_id = 0;
  {
    auto journal = open();
    auto run = journal.start_run(dlx_run(1));
    ASSERT_TRUE(run);
    run_id = run->id;
  }
  const auto sql = [&](const char* statement) {
    const std::string command = "sqlite3 '" + file().string() + "' '" + statement + "'";
    return std::system(command.c_str());
  };
  ASSERT_EQ(sql("DROP TABLE confirmations; ALTER TABLE runs DROP COLUMN user_name;"
                " ALTER TABLE runs DROP COLUMN host_name; PRAGMA user_version=4;"),
            0);
  auto journal = open();
  // The run the earlier layout held is still there, and checks can be kept.
  EXPECT_TRUE(journal.run(run_id));
  auto id = journal.begin_confirmation(run_id, std::nullopt, "{}");
  ASSERT_TRUE(id) << id.error();
  auto pending = journal.pending_confirmations();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 1U);
}

}  // namespace
}  // namespace dederu::journal
