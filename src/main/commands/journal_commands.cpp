/*
 * Exposes the import journal to the page: runs, their studies and files, the send log and pending
 * checks at the PACS, all kept in one journal per process. JSON decoders turn the page's records
 * into journal inputs, with state names checked against the journal's parse functions, and helpers
 * turn journal records back into JSON with the page's keys. Every journal access goes through
 * with_journal, which takes the holder's mutex and opens the journal on first use, while
 * journal_open reopens it with checks, prunes old runs and reports what is unfinished. Reading
 * file headers in the check and missing-file commands happens after the lock is released.
 */
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "common/utf8.hpp"
#include "config/config_store.hpp"
#include "files/volume_label.hpp"
#include "journal/batch_filing.hpp"
#include "journal/file_mark.hpp"
#include "journal/filing.hpp"
#include "journal/journal.hpp"
#include "journal/missing_files.hpp"
#include "journal/stale_parts.hpp"
#include "main/commands/commands.hpp"

namespace dederu::commands {

namespace {

// The page describes a run's source as it likes; it is kept and handed back as given.
struct SourceObject {
  // The whole object as the page sent it; only that it is an object is checked.
  Json value;
};

struct StateName {
  // Wraps a file or study state so that decoding its name checks it against parse_state.
  journal::State state;
};

struct RunStateName {
  // A run's state for journal_finish_run; decoding refuses running, so it can only name another
  // state.
  journal::RunState state;
};

// A send-log entry as the page makes it: its record, and what the entry refers to.
struct LogInput {
  // When both study_id and file_id are absent, the commands that take a log fill in their own
  // study or file.
  std::optional<std::uint64_t> study_id;
  std::optional<std::uint64_t> file_id;
  // False unless the page sets resendable.
  bool resendable = false;
  // The page's record minus the keys the journal keeps in its own columns.
  Json record;
};

// One file of journal_settle_files as the page names it.
struct SettleInput {
  std::uint64_t file_id = 0;
  // Any known state decodes, but settle_items accepts only sent and failed.
  StateName state{};
  std::optional<std::string> error;
  std::string src;
  // An empty destDir is treated like a missing one by settle_items.
  std::optional<std::string> dest_dir;
  std::optional<LogInput> log;
};

}  // namespace

}  // namespace dederu::commands

namespace dederu::json {

template <>
struct JsonDecoder<commands::SourceObject> {
  static Result<commands::SourceObject> decode(const Json& value) {
    // Any object is accepted with any keys; arrays, strings, numbers and null fail with
    // invalid_type.
    if (!value.is_object()) return fail(invalid_type(value, "a map"));
    return commands::SourceObject{value};
  }
};

template <>
struct JsonDecoder<commands::StateName> {
  static Result<commands::StateName> decode(const Json& value) {
    auto name = decode_json<std::string>(value);
    if (!name) return fail(std::move(name.error()));
    // The name must be one parse_state knows; otherwise the message quotes the name as given.
    const auto state = journal::parse_state(*name);
    if (!state) return fail(fmt::format("Unbekannter Zustand im Importjournal: {}", *name));
    return commands::StateName{*state};
  }
};

template <>
struct JsonDecoder<commands::RunStateName> {
  static Result<commands::RunStateName> decode(const Json& value) {
    auto name = decode_json<std::string>(value);
    if (!name) return fail(std::move(name.error()));
    const auto state = journal::parse_run_state(*name);
    // running parses but is refused with the same message as an unknown name.
    if (!state || *state == journal::RunState::running) {
      return fail(fmt::format("Unbekannter Zustand im Importjournal: {}", *name));
    }
    return commands::RunStateName{*state};
  }
};

template <>
struct JsonDecoder<journal::NewStudy> {
  static Result<journal::NewStudy> decode(const Json& value) {
    journal::NewStudy study;
    std::optional<std::vector<std::string>> files;
    RecordReader reader(value, "JournalStudy");
    reader.required("key", study.key);
    reader.required("label", study.label);
    reader.optional("files", files);
    // A study sent without files starts with an empty list instead of failing.
    study.files = files.value_or(std::vector<std::string>{});
    return reader.finish(std::move(study));
  }
};

template <>
struct JsonDecoder<commands::LogInput> {
  static Result<commands::LogInput> decode(const Json& value) {
    commands::LogInput input;
    // target, sent, failed and errors are decoded only to require them; the values are dropped
    // here and reach the journal inside record.
    std::string target;
    std::uint32_t sent = 0;
    std::uint32_t failed = 0;
    std::vector<std::string> errors;
    std::optional<bool> resendable;
    RecordReader reader(value, "SendLogEntry");
    reader.required("target", target);
    reader.required("sent", sent);
    reader.required("failed", failed);
    reader.required("errors", errors);
    reader.optional("studyId", input.study_id);
    reader.optional("fileId", input.file_id);
    reader.optional("resendable", resendable);
    input.resendable = resendable.value_or(false);
    // Erasing a key from a JSON value that is not an object throws, so the copy and its clean-up
    // happen only for an object.
    if (value.is_object()) {
      input.record = value;
      // What the journal keeps itself is not kept twice.
      for (const char* own : {"studyId", "fileId", "resendable", "runId", "timestamp", "entryId"}) {
        input.record.erase(own);
      }
    }
    return reader.finish(std::move(input));
  }
};

template <>
struct JsonDecoder<commands::SettleInput> {
  static Result<commands::SettleInput> decode(const Json& value) {
    commands::SettleInput input;
    RecordReader reader(value, "SettleFile");
    reader.required("fileId", input.file_id);
    reader.required("state", input.state);
    reader.optional("error", input.error);
    reader.required("src", input.src);
    reader.optional("destDir", input.dest_dir);
    // log is optional, but when present its target, sent, failed and errors keys are required.
    reader.optional("log", input.log);
    return reader.finish(std::move(input));
  }
};

}  // namespace dederu::json

namespace dederu::commands {

namespace {

// How many send-log entries the page gets at most in one call, newest first.
constexpr std::size_t send_log_limit = 2000;
// How long ended runs are kept when no history period is set (or it is 0): the journal
// would otherwise grow with every import for good.
constexpr std::uint32_t default_journal_days = 90;
// How many send-log entries of one run its report lists at most.
constexpr std::size_t run_log_limit = 100000;
// How many files or paths one call checks or looks up at most.
constexpr std::size_t max_listed = 100000;

// The one journal of the process: the window keeps it open across calls; each call of
// the command-line companion opens it anew.
class JournalHolder {
 public:
  // Always opens anew through open_checked, replacing any journal held; on failure nothing is
  // held, so the next get tries a plain open. journal_open calls it under mutex().
  Result<journal::Journal::Opened*> reopen_checked() {
    auto opened = journal::Journal::open_checked(folder());
    if (!opened) {
      journal_ = nullptr;
      opened_.reset();
      return fail(std::move(opened.error()));
    }
    opened_ = std::move(*opened);
    journal_ = &opened_->journal;
    // The owner is applied to each newly opened journal, so journal_runs_held_by_caller takes
    // effect even when called before any open.
    journal_->set_owner(owner_);
    return &*opened_;
  }

  // Returns the journal already held, or opens it plainly, without the checks of open_checked and
  // with no set-aside path recorded.
  Result<journal::Journal*> get() {
    if (journal_ != nullptr) return journal_;
    auto opened = journal::Journal::open(folder());
    if (!opened) return fail(std::move(opened.error()));
    opened_.emplace(journal::Journal::Opened{std::move(*opened), std::nullopt});
    journal_ = &opened_->journal;
    journal_->set_owner(owner_);
    return journal_;
  }

  // Locks the mutex itself, unlike get and reopen_checked, which rely on their caller's lock;
  // calling it while that lock is held would deadlock, since std::mutex is not recursive.
  void set_owner(const journal::Owner& owner) {
    const std::lock_guard lock(mutex_);
    owner_ = owner;
    if (journal_ != nullptr) journal_->set_owner(owner);
  }

  std::mutex& mutex() { return mutex_; }

 private:
  // The journal lives in the same folder as the configuration file.
  static std::filesystem::path folder() { return config::config_path().parent_path(); }

  std::mutex mutex_;
  // opened_ owns the journal; journal_ points into it and is null whenever opened_ holds nothing
  // usable.
  std::optional<journal::Journal::Opened> opened_;
  journal::Journal* journal_ = nullptr;
  // Starts as this process; journal_runs_held_by_caller switches it to the parent process.
  journal::Owner owner_ = journal::this_process();
};

JournalHolder& holder() {
  // A function-local static, built once on first use; C++ makes that first construction
  // thread-safe.
  static JournalHolder instance;
  return instance;
}

// Runs `step` on the process's journal, opening it first when no call has.
template <class F>
auto with_journal(F step) -> decltype(step(std::declval<journal::Journal&>())) {
  // The lock covers both the open and the step, so two commands never use the journal at once, and
  // a slow step delays every other journal command.
  const std::lock_guard lock(holder().mutex());
  auto journal = holder().get();
  if (!journal) return fail(std::move(journal.error()));
  return step(**journal);
}

Result<journal::Id> to_id(std::uint64_t value) {
  // Values above Id's maximum fail with the number in the message instead of wrapping on the cast.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<journal::Id>::max())) {
    return fail(fmt::format("Importjournal: Nummer {} gibt es nicht", value));
  }
  return static_cast<journal::Id>(value);
}

Result<std::optional<journal::Id>> to_optional_id(const std::optional<std::uint64_t>& value) {
  // An absent value stays absent; a present one goes through to_id and may fail.
  if (!value) return std::optional<journal::Id>{};
  auto id = to_id(*value);
  if (!id) return fail(std::move(id.error()));
  return std::optional<journal::Id>(*id);
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json optional_id(const std::optional<journal::Id>& id) {
  return id ? Json(*id) : Json(nullptr);
}

Json parsed_or_null(const std::string& text) {
  // Parsed without exceptions (third argument false): stored text that is not valid JSON becomes
  // null instead of failing the whole answer.
  auto parsed = Json::parse(text, nullptr, false);
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

Json instance_json(const journal::InstanceMark& instance) {
  return {{"sopInstanceUID", instance.sop_instance_uid},
          {"studyInstanceUID", instance.study_instance_uid},
          {"patientId", instance.patient_id},
          {"issuerOfPatientId", instance.issuer_of_patient_id},
          {"patientName", instance.patient_name},
          {"patientBirthDate", instance.patient_birth_date}};
}

Json recorded_json(const std::optional<journal::FileMark>& mark) {
  // A file listed without a mark, for example one whose header could not be read at start, is
  // reported with recorded null.
  return mark ? instance_json(mark->instance) : Json(nullptr);
}

// Nests studies and their files in the order the run holds them; states go out as names, and
// source is parsed back from its stored text.
Json run_json(const journal::Run& run) {
  Json studies = Json::array();
  for (const auto& study : run.studies) {
    Json files = Json::array();
    for (const auto& file : study.files) {
      files.push_back({{"fileId", file.id},
                       {"path", file.path},
                       {"state", journal::state_name(file.state)},
                       {"error", optional_text(file.error)},
                       {"filedTo", optional_text(file.filed_to)},
                       {"recorded", recorded_json(file.mark)}});
    }
    studies.push_back({{"studyId", study.id},
                       {"key", study.key},
                       {"label", study.label},
                       {"state", journal::state_name(study.state)},
                       {"error", optional_text(study.error)},
                       {"nextTry", optional_text(study.next_try)},
                       {"container", optional_text(study.container)},
                       {"filedTo", optional_text(study.filed_to)},
                       {"files", std::move(files)}});
  }
  return {{"runId", run.id},
          {"kind", run.kind},
          {"mode", run.mode},
          {"destination", run.destination},
          {"source", parsed_or_null(run.source)},
          {"started", run.started},
          {"ended", optional_text(run.ended)},
          {"state", journal::run_state_name(run.state)},
          {"studies", std::move(studies)}};
}

Json log_entry_json(const journal::LogEntry& entry) {
  // The stored payload is the page's record; the journal's columns are written over it, so they
  // win on a clash, and a payload that is not an object is replaced by one holding only those
  // keys.
  Json out = parsed_or_null(entry.payload);
  if (!out.is_object()) out = Json::object();
  out["entryId"] = entry.id;
  out["timestamp"] = entry.timestamp;
  out["runId"] = optional_id(entry.run_id);
  out["studyId"] = optional_id(entry.study_id);
  out["fileId"] = optional_id(entry.file_id);
  out["resendable"] = entry.resendable;
  return out;
}

// Who starts a run, recorded with it for its report: the account's name, else its number.
std::string user_name() {
  const auto uid = ::geteuid();
  // getpwuid_r places the entry's strings in this buffer; if they do not fit, the call fails and
  // the numeric fallback below is used.
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return lossy_utf8(found->pw_name);
  }
  // No entry or no name gives, for uid 1000, "Benutzer 1000".
  return fmt::format("Benutzer {}", uid);
}

std::string host_name() {
  std::array<char, 256> name{};
  // One byte is held back so the zero-filled last byte always ends the name, even if gethostname
  // truncates it without a terminator.
  if (::gethostname(name.data(), name.size() - 1) != 0) return "unbekannt";
  return lossy_utf8(name.data());
}

// What each file of a media run is as it is listed, read before the run is recorded: a
// file that cannot be read is listed without it, and its send says why.
std::map<std::string, journal::FileMark> marks_of(const std::vector<journal::NewStudy>& studies) {
  // seen holds views into the studies' own strings and drops repeats, so a path listed under two
  // studies is read once: a, b, a is read as a, b.
  std::set<std::string_view> seen;
  std::vector<std::string> paths;
  for (const auto& study : studies) {
    for (const auto& path : study.files) {
      if (seen.insert(path).second) paths.push_back(path);
    }
  }
  // take_marks answers per path in the same order, so i indexes both; paths[i] is moved only after
  // its mark is found, and seen points into studies, not paths.
  auto taken = journal::take_marks(paths);
  std::map<std::string, journal::FileMark> marks;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (taken[i]) marks.emplace(std::move(paths[i]), std::move(*taken[i]));
  }
  return marks;
}

// The ids as the journal numbers them, at most max_listed of them.
Result<std::vector<journal::Id>> ids_of(const std::vector<std::uint64_t>& given) {
  // The limit is checked before any conversion: 100001 ids fail at once.
  if (given.size() > max_listed) {
    return fail(fmt::format("Importjournal: mehr als {} Einträge auf einmal", max_listed));
  }
  std::vector<journal::Id> ids;
  ids.reserve(given.size());
  for (const auto value : given) {
    auto id = to_id(value);
    if (!id) return fail(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

Json missing_files_json(const journal::MissingFiles& missing) {
  Json files = Json::array();
  for (const auto& file : missing.files) {
    files.push_back({{"fileId", optional_id(file.file_id)},
                     {"path", file.path},
                     {"sopInstanceUID", file.sop_instance_uid}});
  }
  Json left_out = Json::array();
  for (const auto& file : missing.left_out) {
    const bool gone = file.why == journal::LeftOutFile::Why::gone;
    left_out.push_back({{"sopInstanceUID", file.sop_instance_uid},
                        {"path", file.path},
                        {"why", gone ? "gone" : "otherImage"},
                        {"error", optional_text(file.error)}});
  }
  return {{"files", std::move(files)},
          {"leftOut", std::move(left_out)},
          {"notFound", missing.not_found},
          {"container", optional_text(missing.container)}};
}

// Works in two phases: the recorded files are read under the journal lock, then each is compared
// with what is on disc outside it. An unknown id fails the whole call before any file is read.
Result<Json> check_files(const std::vector<journal::Id>& ids) {
  std::vector<journal::RecordedFile> listed;
  listed.reserve(ids.size());
  auto read = with_journal([&](journal::Journal& journal) -> Status {
    for (const auto id : ids) {
      auto file = journal.recorded_file(id);
      if (!file) return fail(std::move(file.error()));
      listed.push_back(std::move(*file));
    }
    return {};
  });
  if (!read) return fail(std::move(read.error()));
  // The headers are read without holding the journal: a slow disc must not stop the
  // other window's steps.
  Json out = Json::array();
  for (const auto& recorded : listed) {
    const auto& file = recorded.file;
    // A filed file is checked where it was filed to, otherwise at its listed path; the entry's
    // path reports where the check looked.
    const auto at = file.filed_to.value_or(file.path);
    auto compared = journal::compare_with(at, file.mark);
    out.push_back({{"fileId", file.id},
                   {"path", at},
                   {"verdict", journal::verdict_name(compared.verdict)},
                   {"recorded", recorded_json(file.mark)},
                   {"found", compared.found ? instance_json(*compared.found) : Json(nullptr)},
                   {"error", optional_text(compared.error)}});
  }
  return out;
}

Result<std::optional<journal::NewLogEntry>> new_log_entry(
    const std::optional<LogInput>& input, const std::optional<std::uint64_t>& run_id) {
  // No log input means no entry, which is a success, not an error.
  if (!input) return std::optional<journal::NewLogEntry>{};
  auto run = to_optional_id(run_id);
  auto study = to_optional_id(input->study_id);
  auto file = to_optional_id(input->file_id);
  // All three ids are converted first; the first that failed ends the call with its error.
  for (const auto* id : {&run, &study, &file}) {
    if (!*id) return fail(id->error());
  }
  journal::NewLogEntry entry;
  entry.run_id = *run;
  entry.study_id = *study;
  entry.file_id = *file;
  // The record goes in as one JSON line; the ids go to their own columns.
  entry.payload = json::dump_line(input->record);
  entry.resendable = input->resendable;
  return std::optional<journal::NewLogEntry>(std::move(entry));
}

Result<std::vector<journal::SettleItem>> settle_items(std::vector<SettleInput> inputs) {
  std::vector<journal::SettleItem> items;
  items.reserve(inputs.size());
  for (auto& input : inputs) {
    // Only the outcomes of a send are accepted; any other known state fails the whole batch before
    // an item is kept.
    if (input.state.state != journal::State::sent && input.state.state != journal::State::failed) {
      return fail(fmt::format("Importjournal: {} ist kein Ausgang eines Versands",
                              journal::state_name(input.state.state)));
    }
    auto id = to_id(input.file_id);
    if (!id) return fail(std::move(id.error()));
    // Checked now, so that a wrong entry fails the call before anything is moved.
    if (auto checked = new_log_entry(input.log, std::nullopt); !checked) {
      return fail(std::move(checked.error()));
    }
    std::optional<std::filesystem::path> dest_dir;
    if (input.dest_dir && !input.dest_dir->empty()) dest_dir = *input.dest_dir;
    // The log entry can only name the filed place once settle_files has moved the file, so it is
    // built by a callback taking filed_to, which owns the page's input and the file id.
    auto log =
        [given = std::move(input.log), file = *id](
            const std::optional<std::string>& filed_to) -> std::optional<journal::NewLogEntry> {
      if (!given) return std::nullopt;
      // The entry names where its file was filed, as the page's own entries do.
      LogInput named = *given;
      if (filed_to) {
        // filedAs is set to the actual place, or removed when the page sent one but the file was
        // not filed.
        named.record["filedAs"] = *filed_to;
      } else {
        named.record.erase("filedAs");
      }
      auto entry = new_log_entry(named, std::nullopt);
      // A conversion failure here yields no entry instead of an error; the same input already
      // passed new_log_entry before anything moved.
      if (!entry || !*entry) return std::nullopt;
      // An entry naming neither study nor file is tied to the file being settled.
      if (!(*entry)->study_id && !(*entry)->file_id) (*entry)->file_id = file;
      return std::move(*entry);
    };
    items.push_back({*id, input.state.state, std::move(input.error), std::move(input.src),
                     std::move(dest_dir), std::move(log)});
  }
  return items;
}

}  // namespace

void journal_runs_held_by_caller() {
  // Both the journal already held and later opens take the parent process as owner, through
  // set_owner.
  holder().set_owner(journal::parent_process());
}

void register_journal_commands(CommandTable& table) {
  table.add("journal_open", {"retentionDays", "folders"},
            [](std::optional<std::uint32_t> retention_days,
               std::optional<std::vector<std::string>> folders) -> Result<Json> {
              // Locked here directly because reopen_checked, unlike with_journal, does not take
              // the lock.
              const std::lock_guard lock(holder().mutex());
              auto opened = holder().reopen_checked();
              if (!opened) return fail(std::move(opened.error()));
              auto& journal = (*opened)->journal;
              // An absent or zero retention means the default: retentionDays 30 keeps 30 days, 0
              // keeps 90.
              const auto days =
                  retention_days.value_or(0) != 0 ? *retention_days : default_journal_days;
              if (auto pruned = journal.prune(days); !pruned)
                return fail(std::move(pruned.error()));
              std::uint32_t removed = 0;
              // Empty folder texts are skipped; removed sums what remove_stale_parts reports for
              // each folder.
              for (const auto& folder : folders.value_or(std::vector<std::string>{})) {
                if (!folder.empty()) removed += journal::remove_stale_parts(folder);
              }
              auto unfinished = journal.unfinished();
              if (!unfinished) return fail(std::move(unfinished.error()));
              auto elsewhere = journal.running_elsewhere();
              if (!elsewhere) return fail(std::move(elsewhere.error()));
              // set_aside is present only after an open_checked that put a journal aside; it is
              // reported as path text.
              const auto& aside = (*opened)->set_aside;
              Json out = Json::object();
              out["setAside"] = aside ? Json(path_text(*aside)) : Json(nullptr);
              // An optional inside the Result: null when no run is unfinished.
              out["unfinished"] = *unfinished ? run_json(**unfinished) : Json(nullptr);
              out["removedTemporaries"] = removed;
              // Runs another window holds: not offered, but said, so that nobody waits
              // for them here.
              out["runningElsewhere"] = *elsewhere;
              // Said once: a later open of this process finds the fresh journal.
              (*opened)->set_aside.reset();
              return out;
            });

  table.add("journal_start_run", {"kind", "mode", "destination", "source", "studies"},
            [](std::string kind, std::string mode, std::string destination, SourceObject source,
               std::vector<journal::NewStudy> studies) -> Result<Json> {
              // Only dlx and media are known kinds; any other fails before any file is read.
              if (kind != "dlx" && kind != "media") {
                return fail(fmt::format("Unbekannte Importart im Importjournal: {}", kind));
              }
              // Marks are read only for media runs, and outside the journal lock, since reading
              // every listed file's header touches the disc.
              auto marks =
                  kind == "media" ? marks_of(studies) : std::map<std::string, journal::FileMark>{};
              // The medium's label, where the system knows it, for the run's report: the
              // disc may be gone when the report is read.
              const auto folder = source.value.find("folder");
              // The label is added only when the source names a folder as a string and the page
              // has not already set volumeLabel; no label found leaves the source unchanged.
              if (kind == "media" && folder != source.value.end() && folder->is_string() &&
                  !source.value.contains("volumeLabel")) {
                if (auto label = files::volume_label(folder->get<std::string>())) {
                  source.value["volumeLabel"] = *label;
                }
              }
              // user_name and host_name are taken now, so the report shows who started the run and
              // on which machine.
              journal::NewRun run{std::move(kind),
                                  std::move(mode),
                                  std::move(destination),
                                  json::dump_line(source.value),
                                  std::move(studies),
                                  std::move(marks),
                                  user_name(),
                                  host_name()};
              return with_journal([&](journal::Journal& journal) -> Result<Json> {
                auto started = journal.start_run(run);
                if (!started) return fail(std::move(started.error()));
                return run_json(*started);
              });
            });

  table.add("journal_run", {"runId"}, [](std::uint64_t run_id) -> Result<Json> {
    auto id = to_id(run_id);
    if (!id) return fail(std::move(id.error()));
    return with_journal([&](journal::Journal& journal) -> Result<Json> {
      auto run = journal.run(*id);
      if (!run) return fail(std::move(run.error()));
      return run_json(*run);
    });
  });

  // Takes a run over for this window before "Fortsetzen" or "Verwerfen" acts on it, and
  // answers it as it stands now: refused while another window holds it.
  table.add("journal_claim_run", {"runId"}, [](std::uint64_t run_id) -> Result<Json> {
    auto id = to_id(run_id);
    if (!id) return fail(std::move(id.error()));
    return with_journal([&](journal::Journal& journal) -> Result<Json> {
      // claim_run decides whether the run may be taken; its error fails the call, and the run
      // comes back in the same shape as journal_run.
      auto run = journal.claim_run(*id);
      if (!run) return fail(std::move(run.error()));
      return run_json(*run);
    });
  });

  // Everything a run's report shows, read from the journal alone, so that a report of an
  // earlier run reads as the one shown when it ended.
  table.add("journal_report", {"runId"}, [](std::uint64_t run_id) -> Result<Json> {
    auto id = to_id(run_id);
    if (!id) return fail(std::move(id.error()));
    return with_journal([&](journal::Journal& journal) -> Result<Json> {
      auto run = journal.run(*id);
      if (!run) return fail(std::move(run.error()));
      // At most run_log_limit entries of this run are read into the report.
      auto entries = journal.run_log(*id, run_log_limit);
      if (!entries) return fail(std::move(entries.error()));
      Json log = Json::array();
      for (const auto& entry : *entries) log.push_back(log_entry_json(entry));
      // version is the running build's, while user and host come from the run's own record.
      return Json{{"run", run_json(*run)},
                  {"log", std::move(log)},
                  // As recorded when the run started, wherever the report is read.
                  {"user", optional_text(run->user)},
                  {"host", optional_text(run->host)},
                  {"version", DEDERU_VERSION}};
    });
  });

  table.add("journal_finish_run", {"runId", "state"},
            [](std::uint64_t run_id, RunStateName state) -> Status {
              // Decoding RunStateName has already refused running and unknown names before this
              // body runs.
              auto id = to_id(run_id);
              if (!id) return fail(std::move(id.error()));
              return with_journal(
                  [&](journal::Journal& journal) { return journal.finish_run(*id, state.state); });
            });

  table.add("journal_set_run_source", {"runId", "source"},
            [](std::uint64_t run_id, SourceObject source) -> Status {
              auto id = to_id(run_id);
              if (!id) return fail(std::move(id.error()));
              return with_journal([&](journal::Journal& journal) {
                // Replaces the stored source with the page's object as one JSON line; no volume
                // label is added, unlike journal_start_run.
                return journal.set_run_source(*id, json::dump_line(source.value));
              });
            });

  table.add("journal_set_study",
            {"studyId", "state", "error", "nextTry", "container", "filedTo", "log"},
            [](std::uint64_t study_id, StateName state, std::optional<std::string> error,
               std::optional<std::string> next_try, std::optional<std::string> container,
               std::optional<std::string> filed_to, std::optional<LogInput> log) -> Status {
              auto id = to_id(study_id);
              if (!id) return fail(std::move(id.error()));
              // The log is converted before the lock, so a bad id in it fails without touching the
              // journal.
              auto entry = new_log_entry(log, std::nullopt);
              if (!entry) return fail(std::move(entry.error()));
              // An entry naming neither study nor file is tied to this study.
              if (*entry && !(*entry)->study_id && !(*entry)->file_id) (*entry)->study_id = *id;
              const journal::StudyChange change{state.state, std::move(error), std::move(next_try),
                                                std::move(container), std::move(filed_to)};
              return with_journal([&](journal::Journal& journal) {
                return journal.set_study(*id, change, *entry);
              });
            });

  table.add("journal_add_files", {"studyId", "files"},
            [](std::uint64_t study_id, std::vector<std::string> files) -> Result<Json> {
              auto id = to_id(study_id);
              if (!id) return fail(std::move(id.error()));
              return with_journal([&](journal::Journal& journal) -> Result<Json> {
                // Answers the new files' ids as a JSON array, in the form add_files returns them.
                auto ids = journal.add_files(*id, files);
                if (!ids) return fail(std::move(ids.error()));
                return Json(*ids);
              });
            });

  table.add(
      "journal_set_files", {"fileIds", "state", "error", "filedTo", "log"},
      [](std::vector<std::uint64_t> file_ids, StateName state, std::optional<std::string> error,
         std::optional<std::string> filed_to, std::optional<LogInput> log) -> Status {
        std::vector<journal::Id> ids;
        ids.reserve(file_ids.size());
        // Any id out of range fails the call before the journal is touched.
        for (const auto file_id : file_ids) {
          auto id = to_id(file_id);
          if (!id) return fail(std::move(id.error()));
          ids.push_back(*id);
        }
        auto entry = new_log_entry(log, std::nullopt);
        if (!entry) return fail(std::move(entry.error()));
        // Only a change to exactly one file ties an unattached entry to it; with several files the
        // entry stays tied to neither.
        if (*entry && !(*entry)->study_id && !(*entry)->file_id && ids.size() == 1) {
          (*entry)->file_id = ids.front();
        }
        const journal::FileChange change{state.state, std::move(error), std::move(filed_to)};
        return with_journal(
            [&](journal::Journal& journal) { return journal.set_files(ids, change, *entry); });
      });

  table.add("journal_log", {"runId", "entry"},
            [](std::optional<std::uint64_t> run_id, LogInput input) -> Status {
              // The run id comes from the call's own key; any runId in the record was already
              // stripped while decoding.
              auto entry = new_log_entry(input, run_id);
              if (!entry) return fail(std::move(entry.error()));
              // input is always present here, so a successful new_log_entry always holds an entry.
              return with_journal([&](journal::Journal& journal) { return journal.log(**entry); });
            });

  // The newest entries, or with `before` (an entry's "entryId") the ones older than it:
  // the page loads the log a page at a time.
  table.add(
      "journal_send_log", {"limit", "before"},
      [](std::optional<std::uint32_t> limit, std::optional<std::uint64_t> before) -> Result<Json> {
        // limit is capped at send_log_limit: 5000 asks for 2000, absent asks for 2000, 50 asks for
        // 50, and 0 asks for none.
        const std::size_t wanted =
            std::min<std::size_t>(limit.value_or(send_log_limit), send_log_limit);
        // before is checked like any id, so an out-of-range value fails the call.
        auto older_than = to_optional_id(before);
        if (!older_than) return fail(std::move(older_than.error()));
        return with_journal([&](journal::Journal& journal) -> Result<Json> {
          auto entries = journal.send_log(wanted, *older_than);
          if (!entries) return fail(std::move(entries.error()));
          Json out = Json::array();
          for (const auto& entry : *entries) out.push_back(log_entry_json(entry));
          return out;
        });
      });

  table.add("journal_settle_files", {"files"}, [](std::vector<SettleInput> files) -> Result<Json> {
    // All items are checked and built before the lock, so a bad entry fails the call with nothing
    // moved.
    auto items = settle_items(std::move(files));
    if (!items) return fail(std::move(items.error()));
    return with_journal([&](journal::Journal& journal) -> Result<Json> {
      auto settled = journal::settle_files(journal, *items);
      if (!settled) return fail(std::move(settled.error()));
      Json out = Json::array();
      // One answer per settled file: where it was filed and any error from moving it, each null
      // when absent.
      for (const auto& file : *settled) {
        out.push_back(
            {{"filedTo", optional_text(file.filed_to)}, {"error", optional_text(file.move_error)}});
      }
      return out;
    });
  });

  // Whether each recorded file is still the one its run listed; every step that acts on
  // a listed file again asks this first and obeys the verdict.
  table.add("journal_check_files", {"fileIds"},
            [](std::vector<std::uint64_t> file_ids) -> Result<Json> {
              auto ids = ids_of(file_ids);
              if (!ids) return fail(std::move(ids.error()));
              return check_files(*ids);
            });

  // The files to send again for the instances a PACS lacks: those the run records for the
  // study, each read again to be that instance; with `unpacked`, those among the files
  // unpacked again from the study's container.
  table.add(
      "journal_missing_files",
      {"runId", "studyId", "studyInstanceUID", "sopInstanceUIDs", "unpacked"},
      [](std::uint64_t run_id, std::uint64_t study_id, std::string study_uid,
         std::vector<std::string> sops,
         std::optional<std::vector<std::string>> unpacked) -> Result<Json> {
        if (sops.size() > max_listed || (unpacked && unpacked->size() > max_listed)) {
          return fail(fmt::format("Importjournal: mehr als {} Einträge auf einmal", max_listed));
        }
        auto run = to_id(run_id);
        if (!run) return fail(std::move(run.error()));
        auto study = to_id(study_id);
        if (!study) return fail(std::move(study.error()));
        if (unpacked) {
          // With unpacked paths the journal is not opened at all; the candidates are the paths
          // given.
          const std::vector<std::filesystem::path> paths(unpacked->begin(), unpacked->end());
          return missing_files_json(journal::missing_in_unpacked(paths, study_uid, sops));
        }
        // Only the run record is read under the lock.
        auto recorded = with_journal([&](journal::Journal& journal) { return journal.run(*run); });
        if (!recorded) return fail(std::move(recorded.error()));
        // The files are read without holding the journal, as for journal_check_files.
        return missing_files_json(journal::missing_files(*recorded, *study, study_uid, sops));
      });

  // Which run records each path (a file filed or listed there, a container): a file found
  // in the error folder is sent again as its run would send it.
  table.add("journal_known_paths", {"paths"}, [](std::vector<std::string> paths) -> Result<Json> {
    if (paths.size() > max_listed) {
      return fail(fmt::format("Importjournal: mehr als {} Einträge auf einmal", max_listed));
    }
    return with_journal([&](journal::Journal& journal) -> Result<Json> {
      auto known = journal.known_paths(paths);
      if (!known) return fail(std::move(known.error()));
      Json out = Json::array();
      for (const auto& found : *known) {
        // An unknown path gives null in its place, so the answer lines up with the paths by index.
        if (!found) {
          out.push_back(nullptr);
          continue;
        }
        out.push_back({{"runId", found->run_id},
                       {"studyId", found->study_id},
                       {"fileId", optional_id(found->file_id)}});
      }
      return out;
    });
  });

  table.add("journal_move_to_dir", {"src", "destDir", "studyId", "fileId"},
            [](std::string src, std::string dest_dir, std::optional<std::uint64_t> study_id,
               std::optional<std::uint64_t> file_id) -> Result<std::string> {
              // Exactly one of studyId and fileId must be given; both or neither fail the call.
              if (study_id.has_value() == file_id.has_value()) {
                return fail("journal_move_to_dir braucht genau eine von studyId und fileId");
              }
              auto id = to_id(study_id ? *study_id : *file_id);
              if (!id) return fail(std::move(id.error()));
              const journal::EntryRef entry{
                  study_id ? journal::EntryRef::Kind::study : journal::EntryRef::Kind::file, *id};
              return with_journal([&](journal::Journal& journal) {
                // The move runs under the journal lock, so no other journal command runs between
                // the move and its record.
                return journal::move_recorded(journal, entry, src, dest_dir);
              });
            });

  // A check at the PACS begun, answered, and those a close cut off.
  table.add("journal_begin_check", {"runId", "studyId", "request"},
            [](std::optional<std::uint64_t> run_id, std::optional<std::uint64_t> study_id,
               SourceObject request) -> Result<Json> {
              auto run = to_optional_id(run_id);
              if (!run) return fail(std::move(run.error()));
              auto study = to_optional_id(study_id);
              if (!study) return fail(std::move(study.error()));
              return with_journal([&](journal::Journal& journal) -> Result<Json> {
                // The request is stored as one JSON line; the id returned is the one
                // journal_end_check takes.
                auto id = journal.begin_confirmation(*run, *study, json::dump_line(request.value));
                if (!id) return fail(std::move(id.error()));
                return Json(*id);
              });
            });
  table.add("journal_end_check", {"checkId"}, [](std::uint64_t check_id) -> Status {
    auto id = to_id(check_id);
    if (!id) return fail(std::move(id.error()));
    // end_confirmation closes the check; checks never ended keep appearing in
    // journal_pending_checks.
    return with_journal([&](journal::Journal& journal) { return journal.end_confirmation(*id); });
  });
  table.add("journal_pending_checks", {}, []() -> Result<Json> {
    return with_journal([&](journal::Journal& journal) -> Result<Json> {
      auto pending = journal.pending_confirmations();
      if (!pending) return fail(std::move(pending.error()));
      Json out = Json::array();
      for (const auto& check : *pending) {
        Json one = Json::object();
        one["checkId"] = check.id;
        one["runId"] = optional_id(check.run_id);
        one["studyId"] = optional_id(check.study_id);
        // The stored request is parsed back; text that does not parse becomes null.
        one["request"] = parsed_or_null(check.request);
        out.push_back(std::move(one));
      }
      return out;
    });
  });
}

}  // namespace dederu::commands
