// Who holds a run: another living process's run is neither offered nor touched; a run
// whose holder ended is taken over; what a run ends with keeps no secret and no filing
// is taken back.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "journal_fixture.hpp"

namespace dederu::journal {
namespace {

namespace fs = std::filesystem;

// A process of its own that lives until the test ends it.
class OtherProcess {
 public:
  // The child waits in pause() until a signal arrives and never runs test code, so its pid stands
  // for another living process. A failed fork leaves pid_ at -1, which end() treats as already
  // ended.
  OtherProcess() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  // Copying is deleted so that each child is killed and reaped exactly once.
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;
  ~OtherProcess() { end(); }

  // If no owner can be read for the pid, the default Owner is returned; its pid 0 is what the test
  // guards against.
  Owner owner() const { return process_owner(pid_).value_or(Owner{}); }
  // The paused child cannot catch SIGKILL. waitpid reaps it so the pid no longer names a live
  // process. Setting pid_ to -1 makes later calls, including the destructor's, do nothing.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Reduces any result to its error text, or nullopt on success, so refusals from calls with
// different result types fit in one list.
template <class T>
std::optional<std::string> error_of(const T& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Reads the raw bytes of a file so the token can be searched for outside SQLite, including pages a
// query would not show.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An owner is a pid together with a start time. The same pid with start time plus one therefore
// does not count as living, and neither does the default Owner.
TEST(RunOwner, lives_only_as_the_same_process_started_at_the_same_time) {
  const auto me = this_process();
  EXPECT_EQ(me.pid, ::getpid());
  EXPECT_TRUE(owner_lives(me));
  // The same id handed out again to a later process is not the holder.
  EXPECT_FALSE(owner_lives(Owner{me.pid, me.started + 1}));
  EXPECT_FALSE(owner_lives(Owner{}));
  OtherProcess other;
  const auto owner = other.owner();
  ASSERT_NE(owner.pid, 0);
  EXPECT_TRUE(owner_lives(owner));
  // After end() the child has been reaped, so the very same owner value stops counting as living.
  other.end();
  EXPECT_FALSE(owner_lives(owner));
}

TEST_F(JournalTest, a_run_another_living_window_holds_is_neither_offered_nor_touched) {
  OtherProcess other;
  auto first_window = open();
  // Stamping the first window with the child's identity makes the run held by a living process
  // other than this test's own.
  first_window.set_owner(other.owner());
  auto started = first_window.start_run(dlx_run(1));
  ASSERT_TRUE(started) << started.error();
  const Id study = started->studies.at(0).id;
  auto files = first_window.add_files(study, {"/work/a/IM1"});
  ASSERT_TRUE(files);

  auto second_window = open();
  // While its holder lives, the run is not offered as unfinished; it is only counted by
  // running_elsewhere.
  EXPECT_FALSE(*second_window.unfinished());
  EXPECT_EQ(*second_window.running_elsewhere(), 1U);
  const std::string held = "Dieser Import läuft in einem anderen Fenster.";
  // Every call that would change the run must fail with the same refusal text, claiming and
  // finishing included.
  const std::vector<std::pair<const char*, std::optional<std::string>>> refused = {
      {"claim", error_of(second_window.claim_run(started->id))},
      {"set_study", error_of(second_window.set_study(study, {State::discarded, "verworfen"}))},
      {"set_files", error_of(second_window.set_files(*files, {State::discarded, "verworfen"}))},
      {"add_files", error_of(second_window.add_files(study, {"/work/a/IM2"}))},
      {"outcomes",
       error_of(second_window.record_outcomes({{files->at(0), State::failed, "x", {}}}))},
      {"log", error_of(second_window.log({started->id, std::nullopt, std::nullopt, "{}", false}))},
      {"filed_to", error_of(second_window.record_filed_to({EntryRef::Kind::study, study}, "/x"))},
      {"finish", error_of(second_window.finish_run(started->id, RunState::discarded))},
  };
  // The step name is printed for any call whose error differs from the refusal.
  for (const auto& [step, error] : refused) EXPECT_EQ(error, held) << step;
  // The holder goes on undisturbed.
  auto run = first_window.run(started->id);
  // The refused set_study and add_files left the study waiting with its single file.
  EXPECT_EQ(run->studies.at(0).state, State::waiting);
  EXPECT_EQ(run->studies.at(0).files.size(), 1U);
  EXPECT_EQ(run->state, RunState::running);
  EXPECT_TRUE(first_window.set_study(study, {State::downloading}));

  // Once the holder is gone (the window crashed), the run is offered and taken over.
  other.end();
  // Once the holder is reaped, the same window is offered the run and counts none as running
  // elsewhere.
  auto offered = second_window.unfinished();
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->id, started->id);
  EXPECT_EQ(*second_window.running_elsewhere(), 0U);
  auto claimed = second_window.claim_run(started->id);
  ASSERT_TRUE(claimed) << claimed.error();
  // The claim returns the state the holder last set, downloading, not the state the run started
  // with.
  EXPECT_EQ(claimed->studies.at(0).state, State::downloading);
  EXPECT_TRUE(second_window.set_study(study, {State::failed, "x"}));
  EXPECT_TRUE(second_window.finish_run(started->id, RunState::discarded));
  // A finished run can no longer be claimed by any window.
  auto again = second_window.claim_run(started->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Dieser Import ist schon abgeschlossen.");
}

TEST_F(JournalTest, an_ended_run_is_no_ones_and_its_failures_are_sent_again_from_any_window) {
  OtherProcess other;
  auto first_window = open();
  first_window.set_owner(other.owner());
  auto run = first_window.start_run(dlx_run(1));
  ASSERT_TRUE(run);
  const Id study = run->studies.at(0).id;
  ASSERT_TRUE(first_window.set_study(study, {State::failed, "C-STORE abgelehnt"}));
  // After finishing, the run belongs to no one, so the second window may change it while the first
  // window's holder process still lives.
  ASSERT_TRUE(first_window.finish_run(run->id, RunState::done));
  // The first window still runs; the second resends the failed study and files it.
  auto second_window = open();
  EXPECT_EQ(*second_window.running_elsewhere(), 0U);
  EXPECT_TRUE(second_window.record_filed_to({EntryRef::Kind::study, study}, "/history/a.zip"));
  EXPECT_TRUE(second_window.set_study(
      study, {State::filed, std::nullopt, std::nullopt, std::nullopt, "/history/a.zip"}));
  EXPECT_EQ(second_window.run(run->id)->studies.at(0).state, State::filed);
}

TEST_F(JournalTest, a_filed_study_or_file_is_never_taken_back) {
  auto journal = open();
  auto run = journal.start_run(dlx_run(1));
  ASSERT_TRUE(run);
  const Id study = run->studies.at(0).id;
  auto files = journal.add_files(study, {"/work/a/IM1"});
  ASSERT_TRUE(files);
  // The study and file are filed first. The later discarded and failed updates, each sent with a
  // log entry, must change neither the state nor filed_to.
  ASSERT_TRUE(journal.set_study(
      study, {State::filed, std::nullopt, std::nullopt, "/dl/a.zip", "/history/a.zip"}));
  ASSERT_TRUE(journal.set_files(*files, {State::filed, std::nullopt, "/history/IM1"}));
  const NewLogEntry entry{run->id, std::nullopt, std::nullopt, R"({"errors":["verworfen"]})", true};
  ASSERT_TRUE(journal.set_study(
      study, {State::discarded, "verworfen", std::nullopt, std::nullopt, "/error/a.zip"}, entry));
  ASSERT_TRUE(journal.set_files(*files, {State::failed, "verworfen", "/gone/IM1"}, entry));
  auto after = journal.run(run->id);
  EXPECT_EQ(after->studies.at(0).state, State::filed);
  EXPECT_EQ(after->studies.at(0).filed_to, "/history/a.zip");
  EXPECT_EQ(after->studies.at(0).files.at(0).state, State::filed);
  EXPECT_EQ(after->studies.at(0).files.at(0).filed_to, "/history/IM1");
  // The log entry passed with the refused updates is not written either, so the send log stays
  // empty.
  EXPECT_TRUE(journal.send_log(10)->empty());
}

TEST_F(JournalTest, an_ended_runs_access_token_is_gone_from_the_run_and_the_files) {
  const std::string token = "TOKEN-5f1d9c0e-secret";
  // For both ending states, the token must vanish from the run's source and from the files on
  // disk, while the rest of the source stays.
  for (const auto end : {RunState::done, RunState::discarded}) {
    auto journal = open();
    NewRun dlx = dlx_run(1);
    dlx.source = R"({"base":"https://dlx.example","accessToken":")" + token + R"(","studies":[]})";
    auto run = journal.start_run(dlx);
    ASSERT_TRUE(run);
    EXPECT_NE(journal.run(run->id)->source.find(token), std::string::npos);
    ASSERT_TRUE(journal.finish_run(run->id, end));
    const auto source = journal.run(run->id)->source;
    EXPECT_EQ(source.find(token), std::string::npos) << source;
    EXPECT_NE(source.find("https://dlx.example"), std::string::npos) << source;
    // The database file, its write-ahead file and its shared-memory file are all scanned, so a
    // token left in free pages or unmerged frames is still caught.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const auto bytes = bytes_of(fs::path(file().string() + suffix));
      EXPECT_EQ(bytes.find(token), std::string::npos) << suffix;
    }
  }
}

}  // namespace
}  // namespace dederu::journal
