#pragma once

// The import journal: every run, study and file with the state of its last step, and the
// send log, in one SQLite file beside the settings. Each step is one short transaction
// written through to disk, and recording a step again is harmless, so that an import cut
// off at any instant goes on from here and repeats at most the step in flight.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "journal/fingerprint.hpp"
#include "journal/owner.hpp"
#include "journal/records.hpp"
#include "journal/sqlite.hpp"

namespace dederu::journal {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// ISO 8601 in UTC with milliseconds: "2026-12-13T16:08:00.123Z".
std::string iso_time(std::chrono::system_clock::time_point time);

// Which entry of a run a file's fingerprint and filing belong to.
struct EntryRef {
  enum class Kind { study, file } kind = Kind::study;
  Id id = 0;
};

struct Filing {
  std::optional<std::string> filed_to;
  std::optional<Fingerprint> fingerprint;
};

// How a file's send ended ("sent" or "failed", with its line), with its fingerprint
// (move_fingerprint) taken before it is filed (none: it is not moved, or is gone already).
struct FileOutcomeRecord {
  Id file_id = 0;
  State state = State::sent;
  std::optional<std::string> error;
  std::optional<Fingerprint> fingerprint;
};

// Where a file was filed, and the send-log entry that goes with it.
struct FileFilingRecord {
  Id file_id = 0;
  FileChange change;
  std::optional<NewLogEntry> log;
};

// A listed file as the journal holds it, with the run it belongs to.
struct RecordedFile {
  Id run_id = 0;
  Id study_id = 0;
  FileEntry file;
};

// The record that names a path: a file (filed there, or listed there) or a study's
// container.
struct KnownPath {
  Id run_id = 0;
  Id study_id = 0;
  std::optional<Id> file_id;
};

// A check at the PACS of a study sent, begun and not yet answered: `request` is what the
// page asked, kept as it gave it.
struct PendingConfirmation {
  Id id = 0;
  std::optional<Id> run_id;
  std::optional<Id> study_id;
  std::string request;
};

class Journal {
 public:
  // The journal in `folder`, made when missing. A journal that cannot be opened or is
  // damaged (its quick check fails, it is no SQLite file, a newer program's or one of an
  // earlier layout, or not the user's own regular file) is set aside and a fresh one
  // started; `set_aside` then names where it went.
  struct Opened;
  static Result<Opened> open_checked(const std::filesystem::path& folder, Clock clock = {});
  // The same without the quick check, and failing instead of setting anything aside: for
  // a step recorded before the page has opened the journal.
  static Result<Journal> open(const std::filesystem::path& folder, Clock clock = {});

  // Drops runs that ended more than `days` days ago, with their studies, files and
  // send-log entries, and send-log entries of no run as old. Runs still running stay.
  // The pages this frees are given back to the file system: the file shrinks.
  Status prune(unsigned days);

  // The process that holds the runs this journal starts or claims (this process unless
  // told otherwise). Every step on a run that another living process holds is refused.
  void set_owner(const Owner& owner) { owner_ = owner; }

  // Starts a run held by this journal's owner.
  Result<Run> start_run(const NewRun& run);
  Result<Run> run(Id run_id) const;
  // The newest run still running that no other living process holds.
  Result<std::optional<Run>> unfinished() const;
  // How many running runs another living process holds.
  Result<std::size_t> running_elsewhere() const;
  // Takes a running run over for this journal's owner, in one step with reading it again:
  // refused while another living process holds it, or once it has ended.
  Result<Run> claim_run(Id run_id);
  // Ends the run; the access token its source held is dropped with it.
  Status finish_run(Id run_id, RunState state);
  // Replaces what the page keeps of a run's source: what it learns while the run goes
  // on (a match bound to the person it was first used for) must hold after a restart.
  Status set_run_source(Id run_id, std::string_view source);

  // Sets the study's state; with `log`, adds that entry in the same step, only when the
  // step changes anything, so that a repeated step is not logged twice.
  Status set_study(Id study_id, const StudyChange& change,
                   const std::optional<NewLogEntry>& log = std::nullopt);
  // Adds files to a study; a path it holds already keeps its entry. Ids in given order.
  Result<std::vector<Id>> add_files(Id study_id, const std::vector<std::string>& paths);
  Status set_files(const std::vector<Id>& file_ids, const FileChange& change,
                   const std::optional<NewLogEntry>& log = std::nullopt);

  // The outcomes of several files' sends in one step; a file filed or discarded already
  // keeps its record, so that a repeat after a crash cannot take a filing back.
  Status record_outcomes(const std::vector<FileOutcomeRecord>& outcomes);
  // Several files' filings in one step; each entry is added only when its file's record
  // changes, so that a repeated filing is not logged twice.
  Status record_filings(const std::vector<FileFilingRecord>& filings);

  Result<RecordedFile> recorded_file(Id file_id) const;
  // Reads made while the returned transaction lives see one state of the journal and
  // share its read lock; `end_reading` ends it before the next step that writes.
  Result<Transaction> reading() const;
  Status end_reading(Transaction reading) const;
  // For each path, the newest record of any run that names it; none for a path no run
  // records.
  Result<std::vector<std::optional<KnownPath>>> known_paths(
      const std::vector<std::string>& paths) const;

  Status log(const NewLogEntry& entry);
  // Newest first, at most `limit`; with `before`, only entries older than that one.
  Result<std::vector<LogEntry>> send_log(std::size_t limit,
                                         std::optional<Id> before = std::nullopt) const;
  // The entries of one run, oldest first, at most `limit`: what its report lists.
  Result<std::vector<LogEntry>> run_log(Id run_id, std::size_t limit) const;

  // What a move of the entry's file left in the journal, and recording it; refused for
  // an entry of a run another living process holds, so that nothing is moved.
  Result<Filing> filing(const EntryRef& entry) const;
  Status record_fingerprint(const EntryRef& entry, const Fingerprint& print);
  Status record_filed_to(const EntryRef& entry, const std::string& path);

  std::string now() const;

  // Checks at the PACS that outlive the window: kept while they wait for an answer, so
  // that one cut off by a close is asked again at the next start (confirmations.cpp).
  Result<Id> begin_confirmation(std::optional<Id> run_id, std::optional<Id> study_id,
                                std::string_view request);
  Status end_confirmation(Id id);
  Result<std::vector<PendingConfirmation>> pending_confirmations() const;

 private:
  Journal(Database db, Clock clock) : db_(std::move(db)), clock_(std::move(clock)) {}
  Status insert_log(const NewLogEntry& entry);
  // After a step of a long piece of upkeep (pruning, giving space back): a pause as long
  // as the step took (2 ms to 50 ms), so that another window's step, whose wait for the
  // lock polls, finds the journal free within a few steps.
  static void pause_after_step(std::chrono::steady_clock::time_point began);
  // Shrinks the file by its free pages, in short steps (shrink.cpp).
  void give_space_back();
  // Applies `change` to the file inside the caller's transaction; whether it changed
  // anything.
  Result<bool> change_file(Id file_id, const FileChange& change);
  Status require_study(Id study_id) const;
  // Fails when another living process holds the run of the entry that `owner_sql` (one of
  // the owner_of_* queries) finds for `id`.
  Status require_not_held_elsewhere(const char* owner_sql, Id id) const;

  Database db_;
  Clock clock_;
  Owner owner_ = this_process();
};

struct Journal::Opened {
  Journal journal;
  std::optional<std::filesystem::path> set_aside;
};

}  // namespace dederu::journal
