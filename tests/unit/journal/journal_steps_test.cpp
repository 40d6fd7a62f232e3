/*
 * Tests how import steps are recorded. Any step repeated after a cut-off leaves the run and the
 * send log unchanged. A path not given keeps its recorded value, while error and next try are
 * replaced. Steps that name missing rows fail with their error text, and a step over many files is
 * all or nothing. Also covered: which run unfinished offers, what survives a restart, the order
 * and resendability of the send log, and the format of iso_time. Runs are compared through
 * describe, which renders everything read back of a run as text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "journal/journal.hpp"
#include "journal_fixture.hpp"
#include "support/files.hpp"

namespace dederu::journal {
namespace {

std::string text_of(const std::optional<std::string>& text) {
  // "-" marks an absent value, so absent and empty differ in the description.
  return text ? *text : "-";
}

// Everything the page reads back of a run, as one comparable text.
std::string describe(const journal::Run& run) {
  std::string out = fmt::format("{} {} {} {} {}\n", run.kind, run.mode, run.destination,
                                run_state_name(run.state), text_of(run.ended));
  for (const auto& study : run.studies) {
    out += fmt::format("  {} {} {} e={} n={} c={} f={}\n", study.key, study.label,
                       state_name(study.state), text_of(study.error), text_of(study.next_try),
                       text_of(study.container), text_of(study.filed_to));
    for (const auto& file : study.files) {
      out += fmt::format("    {} {} {} e={} f={}\n", file.id, file.path, state_name(file.state),
                         text_of(file.error), text_of(file.filed_to));
    }
  }
  return out;
}

NewLogEntry entry_for_study(Id study, std::string payload, bool resendable = false) {
  return NewLogEntry{std::nullopt, study, std::nullopt, std::move(payload), resendable};
}

struct Step {
  const char* name;
  // Gets the running journal and the started run; the lambdas also capture file_ids to carry ids
  // from one step to the next.
  std::function<Status(Journal&, const journal::Run&)> apply;
  // What the run must show afterwards (one line of describe()).
  const char* shows;
};

TEST_F(JournalTest, every_step_of_an_import_can_be_recorded_again_without_changing_anything) {
  auto journal = open();
  auto run = journal.start_run(dlx_run(2));
  ASSERT_TRUE(run) << run.error();
  const Id first = run->studies[0].id;
  const Id second = run->studies[1].id;
  std::vector<Id> file_ids;

  // In the order an import takes; each later step relies on the state the earlier ones left.
  const std::vector<Step> steps = {
      {"download starts",
       [&](Journal& j, const journal::Run&) { return j.set_study(first, {State::downloading}); },
       "study-1 Studie 1 downloading e=- n=- c=- f=-"},
      {"download ends",
       [&](Journal& j, const journal::Run&) {
         // Study update fields in order: state, error, next try, container, filed_to.
         return j.set_study(first, {State::downloaded, {}, {}, "/w/dlx-tmp/s1.zip", {}});
       },
       "study-1 Studie 1 downloaded e=- n=- c=/w/dlx-tmp/s1.zip f=-"},
      {"extraction lists its files",
       [&](Journal& j, const journal::Run&) -> Status {
         // Adding the same paths again must return the same ids, not new rows.
         auto ids = j.add_files(first, {"/w/dlx-tmp/s1/IM1", "/w/dlx-tmp/s1/IM2"});
         if (!ids) return fail(ids.error());
         if (!file_ids.empty() && *ids != file_ids) return fail("other ids the second time");
         file_ids = *ids;
         return {};
       },
       "/w/dlx-tmp/s1/IM2 waiting e=- f=-"},
      {"extraction ends, the container kept",
       [&](Journal& j, const journal::Run&) { return j.set_study(first, {State::extracted}); },
       "study-1 Studie 1 extracted e=- n=- c=/w/dlx-tmp/s1.zip f=-"},
      {"the node is down",
       [&](Journal& j, const journal::Run&) {
         return j.set_study(first, {State::node_waiting,
                                    "Verbindung zu h:104 fehlgeschlagen",
                                    "2026-12-13T00:00:30.000Z",
                                    {},
                                    {}});
       },
       "study-1 Studie 1 nodeWaiting e=Verbindung zu h:104 fehlgeschlagen "
       "n=2026-12-13T00:00:30.000Z c=/w/dlx-tmp/s1.zip f=-"},
      {"sending starts again, the wait cleared",
       [&](Journal& j, const journal::Run&) { return j.set_study(first, {State::sending}); },
       "study-1 Studie 1 sending e=- n=- c=/w/dlx-tmp/s1.zip f=-"},
      {"the files are sent",
       [&](Journal& j, const journal::Run&) { return j.set_files(file_ids, {State::sent}); },
       "/w/dlx-tmp/s1/IM1 sent e=- f=-"},
      {"the study is filed and logged in one step",
       [&](Journal& j, const journal::Run&) {
         // The study change and its log entry go in one call; the repeat below must not add a
         // second entry.
         return j.set_study(first, {State::filed, {}, {}, {}, "/hist/s1.zip"},
                            entry_for_study(first, R"({"sent":2})"));
       },
       "study-1 Studie 1 filed e=- n=- c=/w/dlx-tmp/s1.zip f=/hist/s1.zip"},
      {"the second study fails and is logged",
       [&](Journal& j, const journal::Run&) {
         return j.set_study(second, {State::failed, "Download fehlgeschlagen", {}, {}, {}},
                            entry_for_study(second, R"({"failed":1})", true));
       },
       "study-2 Studie 2 failed e=Download fehlgeschlagen n=- c=- f=-"},
      {"the run ends",
       [&](Journal& j, const journal::Run& r) { return j.finish_run(r.id, RunState::done); },
       "dlx dicom PACS@10.0.0.5:104 done 2026-12-13T00:00:00.000Z"},
  };

  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto before = describe(*journal.run(run->id));
    ASSERT_TRUE(step.apply(journal, *run));
    const auto once = describe(*journal.run(run->id));
    const auto logged = journal.send_log(100)->size();
    // The first application must change something.
    EXPECT_NE(once, before);
    EXPECT_NE(once.find(step.shows), std::string::npos) << once;
    // A run cut off right after this step repeats it.
    ASSERT_TRUE(step.apply(journal, *run));
    EXPECT_EQ(describe(*journal.run(run->id)), once);
    EXPECT_EQ(journal.send_log(100)->size(), logged);
  }
  // Only the filed and the failed steps logged anything.
  EXPECT_EQ(journal.send_log(100)->size(), 2U);
}

TEST_F(JournalTest, a_path_not_given_keeps_the_recorded_one_and_error_and_next_try_are_replaced) {
  auto journal = open();
  auto run = journal.start_run(dlx_run(1));
  const Id study = run->studies[0].id;
  ASSERT_TRUE(
      journal.set_study(study, {State::failed, "erst", "später", "/w/c.zip", "/err/c.zip"}));
  ASSERT_TRUE(journal.set_study(study, {State::sending}));
  const auto s = journal.run(run->id)->studies[0];
  EXPECT_EQ(s.state, State::sending);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.next_try, std::nullopt);
  // Container and filed_to were not given and keep their values; error and next try were cleared.
  EXPECT_EQ(s.container, "/w/c.zip");
  EXPECT_EQ(s.filed_to, "/err/c.zip");
}

TEST_F(JournalTest, steps_naming_what_is_not_there_fail_with_their_text) {
  auto journal = open();
  auto run = journal.start_run(dlx_run(1));
  struct Case {
    const char* name;
    Status result;
    const char* text;
  };
  // Each result is computed when the array is built, in the order written.
  const Case cases[] = {
      {"study", journal.set_study(99, {State::sent}), "Importjournal: Studie 99 gibt es nicht"},
      {"files",
       journal.set_files({*journal.add_files(run->studies[0].id, {"/x"})->begin(), 77},
                         {State::sent}),
       "Importjournal: Datei 77 gibt es nicht"},
      {"add to study",
       [&]() -> Status {
         auto ids = journal.add_files(42, {"/x"});
         if (!ids) return fail(ids.error());
         return {};
       }(),
       "Importjournal: Studie 42 gibt es nicht"},
      {"run", journal.finish_run(5, RunState::done), "Importjournal: Lauf 5 gibt es nicht"},
      {"source", journal.set_run_source(5, "{}"), "Importjournal: Lauf 5 gibt es nicht"},
      {"log", journal.log({std::nullopt, 1234, std::nullopt, "{}", false}),
       "Importjournal: der Eintrag nennt einen Lauf, eine Studie oder eine Datei, die es nicht "
       "gibt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error(), c.text);
  }
}

TEST_F(JournalTest, a_failed_many_files_step_changes_none_of_them) {
  auto journal = open();
  NewRun run = dlx_run(1);
  run.kind = "media";
  // Files given with the run are recorded at start, waiting.
  run.studies[0].files = {"/cd/IM1", "/cd/IM2"};
  auto started = journal.start_run(run);
  const auto ids = std::vector<Id>{started->studies[0].files[0].id, 999};
  // The missing id 999 fails the whole call.
  ASSERT_FALSE(journal.set_files(ids, {State::sent}));
  // The existing file was left waiting too.
  EXPECT_EQ(journal.run(started->id)->studies[0].files[0].state, State::waiting);
}

TEST_F(JournalTest, the_newest_running_run_is_offered_and_a_finished_one_is_not) {
  auto journal = open();
  const auto older = journal.start_run(dlx_run(1));
  const auto newer = journal.start_run(dlx_run(3));
  // The newest running run is offered first.
  EXPECT_EQ((*journal.unfinished())->id, newer->id);
  ASSERT_TRUE(journal.finish_run(newer->id, RunState::discarded));
  // Discarded counts as finished, so the older run is offered next.
  EXPECT_EQ((*journal.unfinished())->id, older->id);
  ASSERT_TRUE(journal.finish_run(older->id, RunState::done));
  EXPECT_FALSE(*journal.unfinished());
  EXPECT_EQ(journal.run(newer->id)->state, RunState::discarded);
}

TEST_F(JournalTest, what_was_recorded_is_there_after_the_program_starts_again) {
  Id run_id = 0;
  {
    auto journal = open();
    auto started = dlx_run(2);
    started.user = "mfa";
    started.host = "praxis-pc";
    auto run = journal.start_run(started);
    run_id = run->id;
    ASSERT_TRUE(journal.set_study(run->studies[1].id, {State::downloading}));
    // What the page learnt while the run went on replaces its source.
    ASSERT_TRUE(journal.set_run_source(run_id, R"({"base":"https://dlx.example","bound":1})"));
  }
  auto journal = open();
  const auto unfinished = *journal.unfinished();
  ASSERT_TRUE(unfinished);
  EXPECT_EQ(unfinished->id, run_id);
  EXPECT_EQ(unfinished->studies[1].state, State::downloading);
  EXPECT_EQ(unfinished->source, R"({"base":"https://dlx.example","bound":1})");
  // Who started it and where, for its report wherever that is read.
  EXPECT_EQ(unfinished->user, "mfa");
  EXPECT_EQ(unfinished->host, "praxis-pc");
}

TEST_F(JournalTest, the_send_log_is_newest_first_and_offers_a_resend_only_while_there_is_one) {
  auto journal = open();
  NewRun run = dlx_run(2);
  auto started = journal.start_run(run);
  const Id failed_study = started->studies[0].id;
  const Id sent_study = started->studies[1].id;
  const auto container = dir_.path() / "err" / "s1.zip";
  // The container file has to exist on disk for the failed study's entry to be resendable.
  testing_support::write_file(container, "PK");
  ASSERT_TRUE(journal.set_study(failed_study, {State::failed, "x", {}, {}, container.string()},
                                entry_for_study(failed_study, R"({"n":1})", true)));
  // One hour later, so the entries get different timestamps and a clear order.
  advance(std::chrono::hours(1));
  ASSERT_TRUE(journal.set_study(sent_study, {State::filed, {}, {}, {}, "/hist/s2.zip"},
                                entry_for_study(sent_study, R"({"n":2})", true)));
  // Run-level entry asking to be resendable; the log still shows it as not resendable.
  ASSERT_TRUE(journal.log({started->id, std::nullopt, std::nullopt, R"({"n":3})", true}));

  auto log = journal.send_log(10);
  ASSERT_EQ(log->size(), 3U);
  EXPECT_EQ((*log)[0].payload, R"({"n":3})");
  EXPECT_EQ((*log)[2].payload, R"({"n":1})");
  EXPECT_EQ((*log)[2].timestamp, "2026-12-13T00:00:00.000Z");
  EXPECT_EQ((*log)[1].timestamp, "2026-12-13T01:00:00.000Z");
  // The entry gave only the study; the journal fills in its run.
  EXPECT_EQ((*log)[2].run_id, started->id);
  // Only the failed study whose container is still there can be sent again.
  EXPECT_FALSE((*log)[0].resendable);
  // Filed, so nothing is left to resend.
  EXPECT_FALSE((*log)[1].resendable);
  EXPECT_TRUE((*log)[2].resendable);

  std::filesystem::remove(container);
  // The container is gone, so the entry cannot be resent.
  EXPECT_FALSE(journal.send_log(10)->back().resendable);
  testing_support::write_file(container, "PK");
  ASSERT_TRUE(journal.set_study(failed_study, {State::filed, {}, {}, {}, "/hist/s1.zip"}));
  // The file is back, but the study is now filed, so the entry stays not resendable.
  EXPECT_FALSE(journal.send_log(10)->back().resendable);
  // The limit caps how many entries come back.
  EXPECT_EQ(journal.send_log(2)->size(), 2U);
}

TEST(JournalTime, times_are_iso_in_utc_with_milliseconds) {
  const auto time = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(9) +
                    std::chrono::minutes(7) + std::chrono::milliseconds(2045);
  // The 2045 ms carry into 2 s with 45 ms left, giving seconds 02 and ".045"; the Z marks UTC.
  EXPECT_EQ(iso_time(time), "2024-03-05T09:07:02.045Z");
}

}  // namespace
}  // namespace dederu::journal
