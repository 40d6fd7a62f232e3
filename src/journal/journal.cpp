#include "journal/journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <expected>
#include <map>
#include <thread>

#include "journal/journal_file.hpp"

namespace dederu::journal {

namespace fs = std::filesystem;

namespace {

// The layout below; a file of a higher number was written by a newer program. Layouts 2
// to 5 are brought up to this one in place, so that the runs they hold can still be
// resumed; one below them, from an earlier build whose tables lack the filing's columns,
// is not.
constexpr int schema_version = 6;
constexpr int oldest_upgradable = 2;

// Layout 2, from which every journal starts and is then brought up to date.
constexpr const char* schema = R"sql(
CREATE TABLE runs(
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  mode TEXT NOT NULL,
  destination TEXT NOT NULL,
  source TEXT NOT NULL,
  started TEXT NOT NULL,
  ended TEXT,
  state TEXT NOT NULL);
CREATE TABLE studies(
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  label TEXT NOT NULL,
  state TEXT NOT NULL,
  error TEXT,
  next_try TEXT,
  container TEXT,
  filed_to TEXT,
  size INTEGER,
  sha256 BLOB,
  device INTEGER,
  inode INTEGER);
CREATE INDEX studies_of_run ON studies(run_id);
CREATE TABLE files(
  id INTEGER PRIMARY KEY,
  study_id INTEGER NOT NULL REFERENCES studies(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  state TEXT NOT NULL,
  error TEXT,
  filed_to TEXT,
  size INTEGER,
  sha256 BLOB,
  device INTEGER,
  inode INTEGER,
  UNIQUE(study_id, path));
CREATE TABLE send_log(
  id INTEGER PRIMARY KEY,
  run_id INTEGER REFERENCES runs(id) ON DELETE CASCADE,
  study_id INTEGER REFERENCES studies(id) ON DELETE CASCADE,
  file_id INTEGER REFERENCES files(id) ON DELETE CASCADE,
  at TEXT NOT NULL,
  entry TEXT NOT NULL,
  resendable INTEGER NOT NULL);
CREATE INDEX send_log_of_run ON send_log(run_id);
CREATE INDEX send_log_of_study ON send_log(study_id);
CREATE INDEX send_log_of_file ON send_log(file_id);
CREATE INDEX send_log_at ON send_log(at);
)sql";

// Layout 3: what each listed file was (distinct from the filing's fingerprint, which
// describes the file as it was moved), and the indexes by which a file in the error
// folder is found again.
constexpr const char* upgrade_to_3 = R"sql(
ALTER TABLE files ADD COLUMN sop_uid TEXT;
ALTER TABLE files ADD COLUMN study_uid TEXT;
ALTER TABLE files ADD COLUMN patient_id TEXT;
ALTER TABLE files ADD COLUMN patient_issuer TEXT;
ALTER TABLE files ADD COLUMN patient_name TEXT;
ALTER TABLE files ADD COLUMN patient_birth TEXT;
ALTER TABLE files ADD COLUMN seen_size INTEGER;
ALTER TABLE files ADD COLUMN seen_mtime INTEGER;
ALTER TABLE files ADD COLUMN seen_ctime INTEGER;
ALTER TABLE files ADD COLUMN seen_device INTEGER;
ALTER TABLE files ADD COLUMN seen_inode INTEGER;
CREATE INDEX files_at_path ON files(path);
CREATE INDEX files_filed_to ON files(filed_to);
CREATE INDEX studies_container ON studies(container);
CREATE INDEX studies_filed_to ON studies(filed_to);
)sql";

// Layout 4: which process holds a running run, so that no other window acts on it; and
// runs that ended under an earlier layout lose the access token they kept.
constexpr const char* upgrade_to_4 = R"sql(
ALTER TABLE runs ADD COLUMN owner_pid INTEGER;
ALTER TABLE runs ADD COLUMN owner_started INTEGER;
UPDATE runs SET source = json_remove(source, '$.accessToken')
  WHERE state != 'running' AND json_valid(source) AND json_extract(source, '$.accessToken') IS NOT NULL;
)sql";

// The entries a step acts on, with the process that holds their run while it runs. A run
// that has ended is no one's: its failures are sent again from any window's send log.
constexpr const char* owner_of_run =
    "SELECT owner_pid, owner_started FROM runs WHERE id = ?1 AND state = 'running'";
constexpr const char* owner_of_study =
    "SELECT r.owner_pid, r.owner_started FROM studies s JOIN runs r ON r.id = s.run_id"
    " WHERE s.id = ?1 AND r.state = 'running'";
constexpr const char* owner_of_file =
    "SELECT r.owner_pid, r.owner_started FROM files f JOIN studies s ON s.id = f.study_id"
    " JOIN runs r ON r.id = s.run_id WHERE f.id = ?1 AND r.state = 'running'";

constexpr const char* held_elsewhere_text = "Dieser Import läuft in einem anderen Fenster.";

// Layout 5: the checks at the PACS still waiting for an answer.
constexpr const char* add_confirmations = R"sql(
CREATE TABLE IF NOT EXISTS confirmations(
  id INTEGER PRIMARY KEY,
  run_id INTEGER REFERENCES runs(id) ON DELETE CASCADE,
  study_id INTEGER REFERENCES studies(id) ON DELETE CASCADE,
  asked_at TEXT NOT NULL,
  request TEXT NOT NULL);
)sql";

// Layout 6: who started a run and on which computer, so that its report names them
// wherever and by whomever it is read later.
constexpr const char* upgrade_to_6 = R"sql(
ALTER TABLE runs ADD COLUMN user_name TEXT;
ALTER TABLE runs ADD COLUMN host_name TEXT;
)sql";

struct OpenFailure {
  std::string text;
  // The file itself is the trouble: set aside, a fresh one may work.
  bool damaged = false;
};

using Opening = std::expected<Database, OpenFailure>;

std::unexpected<OpenFailure> refuse(std::string text, bool damaged) {
  return std::unexpected<OpenFailure>(OpenFailure{std::move(text), damaged});
}

// Whether a failure of SQLite lies in the file rather than in the moment. A full disk,
// a quota, too many open files, a lock held elsewhere or a refused permission fail the
// start as well (SQLite must make "-shm" to open a journal closed cleanly), but the file
// is sound and must stay where the next start finds it with its unfinished run.
bool file_is_at_fault(const Database& db) {
  switch (sqlite3_errcode(db.get()) & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return true;
    default:
      return false;
  }
}

Result<std::int64_t> single_integer(const Database& db, const char* sql) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return fail(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return fail(std::move(row.error()));
  return *row ? statement->integer(0) : 0;
}

Status configure(const Database& db) {
  // Every step reaches the disk before the page goes on: a power cut loses none.
  // What is deleted (an ended run's access token, pruned runs) is overwritten, not left
  // readable in the file's free pages.
  return db.exec(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
      " PRAGMA secure_delete=ON;");
}

Status run_quick_check(const Database& db, bool& damaged);

// A failure of the moment in words, and that the journal stays as it is for a later start.
std::string moment_text(const Database& db, const std::string& detail) {
  const int code = sqlite3_errcode(db.get()) & 0xff;
  std::string why =
      code == SQLITE_FULL ? moment_reason(ENOSPC) : moment_reason(sqlite3_system_errno(db.get()));
  if (why.empty() && (code == SQLITE_BUSY || code == SQLITE_LOCKED)) {
    why = "ein anderes Programm hält es gerade gesperrt";
  }
  if (why.empty() && (code == SQLITE_READONLY || code == SQLITE_PERM)) {
    why = "keine Berechtigung";
  }
  if (why.empty())
    why = detail;
  else
    why = fmt::format("{} ({})", why, detail);
  return fmt::format("{} – es bleibt, wie es ist, und wird beim nächsten Start wieder genutzt",
                     why);
}

Status check_layout(const Database& db, bool quick_check, bool& damaged) {
  auto version = single_integer(db, "PRAGMA user_version");
  if (!version) {
    damaged = file_is_at_fault(db);
    return fail(std::move(version.error()));
  }
  if (*version > schema_version) {
    damaged = true;
    return fail(fmt::format("Version {} eines neueren Programms", *version));
  }
  if (*version != 0 && *version < oldest_upgradable) {
    damaged = true;
    return fail(fmt::format("Version {} eines älteren Programms", *version));
  }
  if (*version == 0) {
    auto tables = single_integer(db, "SELECT count(*) FROM sqlite_master");
    if (!tables) {
      damaged = file_is_at_fault(db);
      return fail(std::move(tables.error()));
    }
    if (*tables != 0) {
      damaged = true;
      return fail("keine Datei dieses Programms");
    }
  }
  if (quick_check && *version != 0) {
    if (auto checked = run_quick_check(db, damaged); !checked) return checked;
  }
  // A fresh journal gives the pages a prune frees back to the file system in small steps
  // (Journal::give_space_back); the mode can be set only before anything is written.
  if (*version == 0) {
    if (auto mode = db.exec("PRAGMA auto_vacuum=INCREMENTAL"); !mode) {
      damaged = file_is_at_fault(db);
      return mode;
    }
  }
  if (auto configured = configure(db); !configured) {
    damaged = file_is_at_fault(db);
    return configured;
  }
  if (*version == schema_version) return {};
  auto tx = Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  // Read again under the lock: what another program did meanwhile is not done again.
  version = single_integer(db, "PRAGMA user_version");
  if (!version) return fail(std::move(version.error()));
  if (*version == schema_version) return tx->commit();
  if (*version == 0) {
    if (auto made = db.exec(schema); !made) return made;
  }
  for (const auto& [below, upgrade] :
       {std::pair{3, upgrade_to_3}, std::pair{4, upgrade_to_4}, std::pair{5, add_confirmations},
        std::pair{6, upgrade_to_6}}) {
    if (*version >= below) continue;
    if (auto upgraded = db.exec(upgrade); !upgraded) {
      damaged = file_is_at_fault(db);
      return upgraded;
    }
  }
  if (auto set = db.exec(fmt::format("PRAGMA user_version={}", schema_version).c_str()); !set) {
    return set;
  }
  return tx->commit();
}

// Checks what a start reads: the schema, the runs and their studies. The files and the
// send log (millions of rows after years of imports) are not read through before the page
// can go on; a damaged page there fails the step that meets it with SQLite's text.
Status run_quick_check(const Database& db, bool& damaged) {
  for (const char* sql : {"PRAGMA quick_check(runs)", "PRAGMA quick_check(studies)"}) {
    auto statement = Statement::prepare(db, sql);
    if (!statement) {
      damaged = file_is_at_fault(db);
      return fail(std::move(statement.error()));
    }
    auto row = statement->step();
    if (!row) {
      damaged = file_is_at_fault(db);
      return fail(std::move(row.error()));
    }
    if (!*row || statement->text(0) != "ok") {
      damaged = true;
      return fail(*row ? statement->text(0) : "Prüfung ohne Ergebnis");
    }
  }
  return {};
}

bool exists_at(int folder_fd, const char* name) {
  struct stat info {};
  return ::fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// How long a window waits for another that opens the journal at the same moment.
constexpr auto opening_wait = std::chrono::seconds(15);

// One window at a time opens the journal: windows started together would each lay out a
// missing journal or bring an old one up to date, and one would find the other's half
// laid out, take it for another program's file and set it aside. The lock is the
// journal folder's own and goes with its descriptor, also when the program is killed.
Status wait_to_open(int folder_fd) {
  const auto deadline = std::chrono::steady_clock::now() + opening_wait;
  for (;;) {
    if (::flock(folder_fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    // A file system without such locks: opened as without them.
    if (errno != EWOULDBLOCK) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(
          "ein anderes Programm hält es gerade gesperrt – es bleibt, wie es ist, und wird beim "
          "nächsten Start wieder genutzt");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Opening open_database(int folder_fd, const fs::path& folder, bool quick_check) {
  if (auto safe = check_journal_files(folder_fd); !safe) {
    return refuse(safe.error().text, safe.error().damaged);
  }
  // SQLite's files without the journal belong to a journal that went elsewhere; a fresh
  // journal must not take them over.
  if (!exists_at(folder_fd, journal_file_name) && journal_files_exist(folder_fd)) {
    return refuse("Reste eines früheren Importjournals", true);
  }
  if (auto prepared = prepare_journal_file(folder_fd); !prepared) {
    return refuse(prepared.error().text, prepared.error().damaged);
  }
  // A file SQLite cannot open now (no room for "-shm", no descriptor left) is the moment's
  // trouble; what it finds wrong inside the file shows in the reads below.
  auto db = Database::open((folder / journal_file_name).string());
  if (!db) return refuse(db.error(), false);
  // Whose file it is is found out by reading alone: a file set aside stays as it was.
  bool damaged = false;
  if (auto layout = check_layout(*db, quick_check, damaged); !layout) {
    return refuse(damaged ? layout.error() : moment_text(*db, layout.error()), damaged);
  }
  return std::move(*db);
}

std::string unusable(std::string_view detail) {
  return fmt::format("Importjournal nicht nutzbar: {}", detail);
}

std::string journal_failure(std::string_view detail) {
  return fmt::format("Importjournal: {}", detail);
}

Clock or_system(Clock clock) {
  if (clock) return clock;
  return [] { return std::chrono::system_clock::now(); };
}

// Binds size, sha256, device and inode from `first` on; a fingerprint holds either the
// content's digest or the file's identity, the other stays NULL.
void bind_fingerprint(Statement& statement, int first, const Fingerprint& print) {
  statement.bind(first, static_cast<std::int64_t>(print.size));
  if (print.identity) {
    statement.bind_null(first + 1);
    statement.bind(first + 2, static_cast<std::int64_t>(print.identity->device));
    statement.bind(first + 3, static_cast<std::int64_t>(print.identity->inode));
  } else {
    statement.bind_blob(first + 1, print.sha256.data(), print.sha256.size());
    statement.bind_null(first + 2);
    statement.bind_null(first + 3);
  }
}

// Binds a file's mark from `first` on (eleven columns, as the files table orders them),
// or NULLs for a file listed without one.
void bind_mark(Statement& statement, int first, const std::optional<FileMark>& mark) {
  if (!mark) {
    for (int column = first; column < first + 11; ++column) statement.bind_null(column);
    return;
  }
  const auto& instance = mark->instance;
  int column = first;
  for (const std::string* text :
       {&instance.sop_instance_uid, &instance.study_instance_uid, &instance.patient_id,
        &instance.issuer_of_patient_id, &instance.patient_name, &instance.patient_birth_date}) {
    statement.bind(column++, std::string_view(*text));
  }
  const auto& seen = mark->seen;
  statement.bind(column++, static_cast<std::int64_t>(seen.size));
  statement.bind(column++, seen.mtime_ns);
  statement.bind(column++, seen.ctime_ns);
  statement.bind(column++, static_cast<std::int64_t>(seen.device));
  statement.bind(column, static_cast<std::int64_t>(seen.inode));
}

// The mark bound by bind_mark, read from `first` on; none when the file has none.
std::optional<FileMark> read_mark(const Statement& statement, int first) {
  for (int column = first; column < first + 11; ++column) {
    if (statement.is_null(column)) return std::nullopt;
  }
  FileMark mark;
  auto& instance = mark.instance;
  int column = first;
  for (std::string* text :
       {&instance.sop_instance_uid, &instance.study_instance_uid, &instance.patient_id,
        &instance.issuer_of_patient_id, &instance.patient_name, &instance.patient_birth_date}) {
    *text = statement.text(column++);
  }
  auto& seen = mark.seen;
  seen.size = static_cast<std::uint64_t>(statement.integer(column++));
  seen.mtime_ns = statement.integer(column++);
  seen.ctime_ns = statement.integer(column++);
  seen.device = static_cast<std::uint64_t>(statement.integer(column++));
  seen.inode = static_cast<std::uint64_t>(statement.integer(column));
  return mark;
}

const char* owner_of(const EntryRef& entry) {
  return entry.kind == EntryRef::Kind::study ? owner_of_study : owner_of_file;
}

Result<State> stored_state(const Statement& statement, int column) {
  const auto text = statement.text(column);
  const auto state = parse_state(text);
  if (!state) return fail(journal_failure(fmt::format("unbekannter Zustand {}", text)));
  return *state;
}

}  // namespace

std::string iso_time(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
  const std::time_t t = seconds.count();
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     millis.count());
}

Result<Journal::Opened> Journal::open_checked(const fs::path& folder, Clock clock) {
  clock = or_system(std::move(clock));
  auto folder_fd = open_journal_folder(folder);
  if (!folder_fd) return fail(unusable(folder_fd.error()));
  if (auto waited = wait_to_open(folder_fd->get()); !waited) return fail(unusable(waited.error()));
  auto first = open_database(folder_fd->get(), folder, /*quick_check=*/true);
  if (first) return Opened{Journal(std::move(*first), std::move(clock)), std::nullopt};
  if (!first.error().damaged) return fail(unusable(first.error().text));
  auto aside = set_journal_aside(folder_fd->get(), folder, clock());
  if (!aside) return fail(unusable(aside.error()));
  auto fresh = open_database(folder_fd->get(), folder, /*quick_check=*/true);
  if (!fresh) {
    return fail(unusable(fmt::format("{}; das beiseitegelegte Importjournal liegt unter {}",
                                     fresh.error().text, aside->string())));
  }
  return Opened{Journal(std::move(*fresh), std::move(clock)), std::move(*aside)};
}

Result<Journal> Journal::open(const fs::path& folder, Clock clock) {
  auto folder_fd = open_journal_folder(folder);
  if (!folder_fd) return fail(unusable(folder_fd.error()));
  if (auto waited = wait_to_open(folder_fd->get()); !waited) return fail(unusable(waited.error()));
  auto db = open_database(folder_fd->get(), folder, /*quick_check=*/false);
  if (!db) return fail(unusable(db.error().text));
  return Journal(std::move(*db), or_system(std::move(clock)));
}

std::string Journal::now() const {
  return iso_time(clock_());
}

Status Journal::prune(unsigned days) {
  if (days == 0) return {};
  const auto cutoff = iso_time(clock_() - std::chrono::hours(24) * days);
  // The runs to go first (few), then each one's rows through the indexes of its run: a
  // query that joined from the files would read every file of the journal at each start.
  std::vector<Id> ended;
  {
    auto runs =
        Statement::prepare(db_, "SELECT id FROM runs WHERE state != 'running' AND ended < ?1");
    if (!runs) return fail(journal_failure(runs.error()));
    runs->bind(1, std::string_view(cutoff));
    for (;;) {
      auto row = runs->step();
      if (!row) return fail(journal_failure(row.error()));
      if (!*row) break;
      ended.push_back(runs->integer(0));
    }
  }
  // A backlog goes in small steps, each its own transaction, with a pause as long as the
  // step after it: another window's import step, whose wait for the lock polls, finds the
  // journal free within a few steps instead of waiting for the whole backlog. One start
  // prunes a bounded part of a backlog; the next start goes on with the rest.
  constexpr std::int64_t rows_per_step = 2000;
  constexpr std::int64_t most_rows = 400000;
  std::int64_t pruned = 0;
  const auto in_steps = [&](const char* sql, const auto& bind) -> Status {
    for (;;) {
      if (pruned >= most_rows) return {};
      const auto began = std::chrono::steady_clock::now();
      auto tx = Transaction::begin(db_);
      if (!tx) return fail(journal_failure(tx.error()));
      auto statement = Statement::prepare(db_, sql);
      if (!statement) return fail(journal_failure(statement.error()));
      bind(*statement);
      statement->bind(2, rows_per_step);
      if (auto ran = statement->run(); !ran) return fail(journal_failure(ran.error()));
      const auto removed = db_.changes();
      if (auto committed = tx->commit(); !committed) {
        return fail(journal_failure(committed.error()));
      }
      pruned += removed;
      if (removed < rows_per_step) return {};
      pause_after_step(began);
    }
  };
  for (const Id run_id : ended) {
    const auto of_run = [run_id](Statement& statement) { statement.bind(1, run_id); };
    for (const char* sql :
         {"DELETE FROM files WHERE id IN (SELECT f.id FROM studies s JOIN files f"
          " ON f.study_id = s.id WHERE s.run_id = ?1 LIMIT ?2)",
          "DELETE FROM send_log WHERE id IN (SELECT id FROM send_log WHERE run_id = ?1 LIMIT ?2)",
          "DELETE FROM studies WHERE id IN (SELECT id FROM studies WHERE run_id = ?1 LIMIT ?2)",
          "DELETE FROM runs WHERE id = ?1 AND ?2 > 0"}) {
      if (auto done = in_steps(sql, of_run); !done) return done;
    }
  }
  if (auto done = in_steps(
          "DELETE FROM send_log WHERE id IN (SELECT id FROM send_log WHERE run_id IS NULL"
          " AND at < ?1 LIMIT ?2)",
          [&cutoff](Statement& statement) { statement.bind(1, std::string_view(cutoff)); });
      !done) {
    return done;
  }
  give_space_back();
  return {};
}

Result<Run> Journal::start_run(const NewRun& run) {
  auto tx = Transaction::begin(db_);
  if (!tx) return fail(journal_failure(tx.error()));
  auto insert_run =
      Statement::prepare(db_,
                         "INSERT INTO runs(kind, mode, destination, source, started, state,"
                         " owner_pid, owner_started, user_name, host_name)"
                         " VALUES(?1, ?2, ?3, ?4, ?5, 'running', ?6, ?7, ?8, ?9)");
  auto insert_study = Statement::prepare(
      db_, "INSERT INTO studies(run_id, key, label, state) VALUES(?1, ?2, ?3, 'waiting')");
  auto insert_file = Statement::prepare(
      db_,
      "INSERT INTO files(study_id, path, state, sop_uid, study_uid, patient_id, patient_issuer,"
      " patient_name, patient_birth, seen_size, seen_mtime, seen_ctime, seen_device, seen_inode)"
      " VALUES(?1, ?2, 'waiting', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"
      " ON CONFLICT(study_id, path) DO NOTHING");
  if (!insert_run || !insert_study || !insert_file) return fail(journal_failure(db_.error_text()));
  insert_run->bind(1, std::string_view(run.kind));
  insert_run->bind(2, std::string_view(run.mode));
  insert_run->bind(3, std::string_view(run.destination));
  insert_run->bind(4, std::string_view(run.source));
  insert_run->bind(5, std::string_view(now()));
  insert_run->bind(6, owner_.pid);
  insert_run->bind(7, owner_.started);
  insert_run->bind(8, std::string_view(run.user));
  insert_run->bind(9, std::string_view(run.host));
  if (auto ran = insert_run->run(); !ran) return fail(journal_failure(ran.error()));
  const Id run_id = db_.last_insert_id();
  for (const auto& study : run.studies) {
    insert_study->reset();
    insert_study->bind(1, run_id);
    insert_study->bind(2, std::string_view(study.key));
    insert_study->bind(3, std::string_view(study.label));
    if (auto ran = insert_study->run(); !ran) return fail(journal_failure(ran.error()));
    const Id study_id = db_.last_insert_id();
    for (const auto& path : study.files) {
      insert_file->reset();
      insert_file->bind(1, study_id);
      insert_file->bind(2, std::string_view(path));
      const auto mark = run.marks.find(path);
      bind_mark(*insert_file, 3,
                mark == run.marks.end() ? std::nullopt : std::optional<FileMark>(mark->second));
      if (auto ran = insert_file->run(); !ran) return fail(journal_failure(ran.error()));
    }
  }
  if (auto committed = tx->commit(); !committed) return fail(journal_failure(committed.error()));
  return this->run(run_id);
}

Result<Run> Journal::run(Id run_id) const {
  auto runs = Statement::prepare(
      db_,
      "SELECT kind, mode, destination, source, started, ended, state, user_name, host_name"
      " FROM runs WHERE id = ?1");
  if (!runs) return fail(journal_failure(runs.error()));
  runs->bind(1, run_id);
  auto row = runs->step();
  if (!row) return fail(journal_failure(row.error()));
  if (!*row) return fail(journal_failure(fmt::format("Lauf {} gibt es nicht", run_id)));
  Run out;
  out.id = run_id;
  out.kind = runs->text(0);
  out.mode = runs->text(1);
  out.destination = runs->text(2);
  out.source = runs->text(3);
  out.started = runs->text(4);
  out.ended = runs->optional_text(5);
  const auto run_state = parse_run_state(runs->text(6));
  if (!run_state)
    return fail(journal_failure(fmt::format("unbekannter Zustand {}", runs->text(6))));
  out.state = *run_state;
  out.user = runs->optional_text(7);
  out.host = runs->optional_text(8);

  auto studies = Statement::prepare(
      db_,
      "SELECT id, key, label, state, error, next_try, container, filed_to FROM studies "
      "WHERE run_id = ?1 ORDER BY id");
  if (!studies) return fail(journal_failure(studies.error()));
  studies->bind(1, run_id);
  std::map<Id, std::size_t> index;
  for (;;) {
    auto next = studies->step();
    if (!next) return fail(journal_failure(next.error()));
    if (!*next) break;
    StudyEntry study;
    study.id = studies->integer(0);
    study.key = studies->text(1);
    study.label = studies->text(2);
    auto state = stored_state(*studies, 3);
    if (!state) return fail(std::move(state.error()));
    study.state = *state;
    study.error = studies->optional_text(4);
    study.next_try = studies->optional_text(5);
    study.container = studies->optional_text(6);
    study.filed_to = studies->optional_text(7);
    index[study.id] = out.studies.size();
    out.studies.push_back(std::move(study));
  }

  auto files = Statement::prepare(
      db_,
      "SELECT f.id, f.study_id, f.path, f.state, f.error, f.filed_to, f.sop_uid, f.study_uid,"
      " f.patient_id, f.patient_issuer, f.patient_name, f.patient_birth, f.seen_size,"
      " f.seen_mtime, f.seen_ctime, f.seen_device, f.seen_inode FROM files f "
      "JOIN studies s ON s.id = f.study_id WHERE s.run_id = ?1 ORDER BY f.id");
  if (!files) return fail(journal_failure(files.error()));
  files->bind(1, run_id);
  for (;;) {
    auto next = files->step();
    if (!next) return fail(journal_failure(next.error()));
    if (!*next) break;
    FileEntry file;
    file.id = files->integer(0);
    file.path = files->text(2);
    auto state = stored_state(*files, 3);
    if (!state) return fail(std::move(state.error()));
    file.state = *state;
    file.error = files->optional_text(4);
    file.filed_to = files->optional_text(5);
    file.mark = read_mark(*files, 6);
    out.studies[index.at(files->integer(1))].files.push_back(std::move(file));
  }
  return out;
}

namespace {

// A running run's holder as the journal records it; none for a run of an earlier layout.
std::optional<Owner> stored_owner(const Statement& statement, int first) {
  if (statement.is_null(first) || statement.is_null(first + 1)) return std::nullopt;
  return Owner{statement.integer(first), statement.integer(first + 1)};
}

}  // namespace

Result<std::optional<Run>> Journal::unfinished() const {
  auto running = Statement::prepare(
      db_,
      "SELECT id, owner_pid, owner_started FROM runs WHERE state = 'running' ORDER BY id DESC");
  if (!running) return fail(journal_failure(running.error()));
  for (;;) {
    auto row = running->step();
    if (!row) return fail(journal_failure(row.error()));
    if (!*row) return std::optional<Run>{};
    const auto owner = stored_owner(*running, 1);
    if (owner && *owner != owner_ && owner_lives(*owner)) continue;
    auto found = run(running->integer(0));
    if (!found) return fail(std::move(found.error()));
    return std::optional<Run>(std::move(*found));
  }
}

Result<std::size_t> Journal::running_elsewhere() const {
  auto running =
      Statement::prepare(db_, "SELECT owner_pid, owner_started FROM runs WHERE state = 'running'");
  if (!running) return fail(journal_failure(running.error()));
  std::size_t count = 0;
  for (;;) {
    auto row = running->step();
    if (!row) return fail(journal_failure(row.error()));
    if (!*row) return count;
    const auto owner = stored_owner(*running, 0);
    if (owner && *owner != owner_ && owner_lives(*owner)) ++count;
  }
}

Result<Run> Journal::claim_run(Id run_id) {
  {
    auto tx = Transaction::begin(db_);
    if (!tx) return fail(journal_failure(tx.error()));
    auto current =
        Statement::prepare(db_, "SELECT state, owner_pid, owner_started FROM runs WHERE id = ?1");
    if (!current) return fail(journal_failure(current.error()));
    current->bind(1, run_id);
    auto row = current->step();
    if (!row) return fail(journal_failure(row.error()));
    if (!*row) return fail(journal_failure(fmt::format("Lauf {} gibt es nicht", run_id)));
    if (current->text(0) != run_state_name(RunState::running)) {
      return fail("Dieser Import ist schon abgeschlossen.");
    }
    const auto owner = stored_owner(*current, 1);
    if (owner && *owner != owner_ && owner_lives(*owner)) return fail(held_elsewhere_text);
    auto claim =
        Statement::prepare(db_, "UPDATE runs SET owner_pid = ?1, owner_started = ?2 WHERE id = ?3");
    if (!claim) return fail(journal_failure(claim.error()));
    claim->bind(1, owner_.pid);
    claim->bind(2, owner_.started);
    claim->bind(3, run_id);
    if (auto ran = claim->run(); !ran) return fail(journal_failure(ran.error()));
    if (auto committed = tx->commit(); !committed) return fail(journal_failure(committed.error()));
  }
  return run(run_id);
}

Status Journal::finish_run(Id run_id, RunState state) {
  {
    auto tx = Transaction::begin(db_);
    if (!tx) return fail(journal_failure(tx.error()));
    if (auto free = require_not_held_elsewhere(owner_of_run, run_id); !free) return free;
    // The token authorised the run's downloads only; nothing needs it once the run ended.
    auto statement = Statement::prepare(
        db_,
        "UPDATE runs SET state = ?1, ended = COALESCE(ended, ?2),"
        " source = CASE WHEN json_valid(source) THEN json_remove(source, '$.accessToken')"
        " ELSE source END WHERE id = ?3");
    if (!statement) return fail(journal_failure(statement.error()));
    statement->bind(1, run_state_name(state));
    statement->bind(2, std::string_view(now()));
    statement->bind(3, run_id);
    if (auto ran = statement->run(); !ran) return fail(journal_failure(ran.error()));
    if (db_.changes() == 0)
      return fail(journal_failure(fmt::format("Lauf {} gibt es nicht", run_id)));
    if (auto committed = tx->commit(); !committed) return fail(journal_failure(committed.error()));
  }
  // secure_delete overwrote the page in the journal; the write-ahead file still holds
  // its earlier copies until a checkpoint empties it. Busy readers only postpone that.
  (void)db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return {};
}

Status Journal::require_not_held_elsewhere(const char* owner_sql, Id id) const {
  auto statement = Statement::prepare(db_, owner_sql);
  if (!statement) return fail(journal_failure(statement.error()));
  statement->bind(1, id);
  auto row = statement->step();
  if (!row) return fail(journal_failure(row.error()));
  // An entry that is not there is named by the step's own check; one of an ended run is free.
  if (!*row) return {};
  const auto owner = stored_owner(*statement, 0);
  if (owner && *owner != owner_ && owner_lives(*owner)) return fail(held_elsewhere_text);
  return {};
}

Status Journal::set_run_source(Id run_id, std::string_view source) {
  // A match bound in another window's run would steer what that window sends.
  if (auto free = require_not_held_elsewhere(owner_of_run, run_id); !free) return free;
  auto statement = Statement::prepare(db_, "UPDATE runs SET source = ?1 WHERE id = ?2");
  if (!statement) return fail(journal_failure(statement.error()));
  statement->bind(1, source);
  statement->bind(2, run_id);
  if (auto ran = statement->run(); !ran) return fail(journal_failure(ran.error()));
  if (db_.changes() == 0)
    return fail(journal_failure(fmt::format("Lauf {} gibt es nicht", run_id)));
  return {};
}

Status Journal::require_study(Id study_id) const {
  auto statement = Statement::prepare(db_, "SELECT 1 FROM studies WHERE id = ?1");
  if (!statement) return fail(journal_failure(statement.error()));
  statement->bind(1, study_id);
  auto row = statement->step();
  if (!row) return fail(journal_failure(row.error()));
  if (!*row) return fail(journal_failure(fmt::format("Studie {} gibt es nicht", study_id)));
  return {};
}

Status Journal::set_study(Id study_id, const StudyChange& change,
                          const std::optional<NewLogEntry>& log) {
  auto tx = Transaction::begin(db_);
  if (!tx) return fail(journal_failure(tx.error()));
  if (auto free = require_not_held_elsewhere(owner_of_study, study_id); !free) return free;
  auto current = Statement::prepare(
      db_, "SELECT state, error, next_try, container, filed_to FROM studies WHERE id = ?1");
  if (!current) return fail(journal_failure(current.error()));
  current->bind(1, study_id);
  auto row = current->step();
  if (!row) return fail(journal_failure(row.error()));
  if (!*row) return fail(journal_failure(fmt::format("Studie {} gibt es nicht", study_id)));
  // A filed study is sent and lies where its record says: no later step takes that back.
  if (current->text(0) == state_name(State::filed)) return {};
  const auto container = change.container ? change.container : current->optional_text(3);
  const auto filed_to = change.filed_to ? change.filed_to : current->optional_text(4);
  const bool same = current->text(0) == state_name(change.state) &&
                    current->optional_text(1) == change.error &&
                    current->optional_text(2) == change.next_try &&
                    current->optional_text(3) == container && current->optional_text(4) == filed_to;
  if (same) return {};
  auto update = Statement::prepare(
      db_,
      "UPDATE studies SET state = ?1, error = ?2, next_try = ?3, container = ?4, filed_to = ?5 "
      "WHERE id = ?6");
  if (!update) return fail(journal_failure(update.error()));
  update->bind(1, state_name(change.state));
  update->bind(2, change.error);
  update->bind(3, change.next_try);
  update->bind(4, container);
  update->bind(5, filed_to);
  update->bind(6, study_id);
  if (auto ran = update->run(); !ran) return fail(journal_failure(ran.error()));
  if (log) {
    if (auto logged = insert_log(*log); !logged) return logged;
  }
  if (auto committed = tx->commit(); !committed) return fail(journal_failure(committed.error()));
  return {};
}

Result<std::vector<Id>> Journal::add_files(Id study_id, const std::vector<std::string>& paths) {
  auto tx = Transaction::begin(db_);
  if (!tx) return fail(journal_failure(tx.error()));
  if (auto known = require_study(study_id); !known) return fail(std::move(known.error()));
  if (auto free = require_not_held_elsewhere(owner_of_study, study_id); !free) {
    return fail(std::move(free.error()));
  }
  auto insert =
      Statement::prepare(db_,
                         "INSERT INTO files(study_id, path, state) VALUES(?1, ?2, 'waiting') "
                         "ON CONFLICT(study_id, path) DO NOTHING");
  auto find = Statement::prepare(db_, "SELECT id FROM files WHERE study_id = ?1 AND path = ?2");
  if (!insert || !find) return fail(journal_failure(db_.error_text()));
  std::vector<Id> ids;
  ids.reserve(paths.size());
  for (const auto& path : paths) {
    insert->reset();
    insert->bind(1, study_id);
    insert->bind(2, std::string_view(path));
    if (auto ran = insert->run(); !ran) return fail(journal_failure(ran.error()));
    find->reset();
    find->bind(1, study_id);
    find->bind(2, std::string_view(path));
    auto row = find->step();
    if (!row) return fail(journal_failure(row.error()));
    ids.push_back(find->integer(0));
  }
  if (auto committed = tx->commit(); !committed) return fail(journal_failure(committed.error()));
  return ids;
}

Result<bool> Journal::change_file(Id file_id, const FileChange& change) {
  if (auto free = require_not_held_elsewhere(owner_of_file, file_id); !free) {
    return fail(std::move(free.error()));
  }
  auto current = Statement::prepare(db_, "SELECT state, error, filed_to FROM files WHERE id = ?1");
  if (!current) return fail(journal_failure(current.error()));
  current->bind(1, file_id);
  auto row = current->step();
  if (!row) return fail(journal_failure(row.error()));
  if (!*row) return fail(journal_failure(fmt::format("Datei {} gibt es nicht", file_id)));
  // A filed file is sent and lies where its record says: no later step takes that back.
  if (current->text(0) == state_name(State::filed)) return false;
  const auto filed_to = change.filed_to ? change.filed_to : current->optional_text(2);
  if (current->text(0) == state_name(change.state) && current->optional_text(1) == change.error &&
      current->optional_text(2) == filed_to) {
    return false;
  }
  auto update = Statement::prepare(
      db_, "UPDATE files SET state = ?1, error = ?2, filed_to = ?3 WHERE id = ?4");
  if (!update) return fail(journal_failure(update.error()));
  update->bind(1, state_name(change.state));
  update->bind(2, change.error);
  update->bind(3, filed_to);
  update->bind(4, file_id);
  if (auto ran = update->run(); !ran) return fail(journal_failure(ran.error()));
  return true;
}

Status Journal::set_files(const std::vector<Id>& file_ids, const FileChange& change,
                          const std::optional<NewLogEntry>& log) {
  auto tx = Transaction::begin(db_);
  if (!tx) return fail(journal_failure(tx.error()));
  bool changed = false;
  for (const Id id : file_ids) {
    auto one = change_file(id, change);
    if (!one) return fail(std::move(one.error()));
    changed = changed || *one;
  }
  if (!changed) return {};
  if (log) {
    if (auto logged = insert_log(*log); !logged) return logged;
  }
  if (auto committed = tx->commit(); !committed) return fail(journal_failure(committed.error()));
  return {};
}

Status Journal::record_outcomes(const std::vector<FileOutcomeRecord>& outcomes) {
  auto tx = Transaction::begin(db_);
  if (!tx) return fail(journal_failure(tx.error()));
  auto known = Statement::prepare(db_, "SELECT state FROM files WHERE id = ?1");
  auto update = Statement::prepare(db_,
                                   "UPDATE files SET state = ?1, error = ?2,"
                                   " size = CASE WHEN ?3 IS NULL THEN size ELSE ?3 END,"
                                   " sha256 = CASE WHEN ?3 IS NULL THEN sha256 ELSE ?4 END,"
                                   " device = CASE WHEN ?3 IS NULL THEN device ELSE ?5 END,"
                                   " inode = CASE WHEN ?3 IS NULL THEN inode ELSE ?6 END"
                                   " WHERE id = ?7 AND state NOT IN ('filed', 'discarded')");
  if (!known || !update) return fail(journal_failure(db_.error_text()));
  for (const auto& outcome : outcomes) {
    if (auto free = require_not_held_elsewhere(owner_of_file, outcome.file_id); !free) return free;
    known->reset();
    known->bind(1, outcome.file_id);
    auto row = known->step();
    if (!row) return fail(journal_failure(row.error()));
    if (!*row) return fail(journal_failure(fmt::format("Datei {} gibt es nicht", outcome.file_id)));
    update->reset();
    update->bind(1, state_name(outcome.state));
    update->bind(2, outcome.error);
    if (outcome.fingerprint) {
      bind_fingerprint(*update, 3, *outcome.fingerprint);
    } else {
      for (int param = 3; param <= 6; ++param) update->bind_null(param);
    }
    update->bind(7, outcome.file_id);
    if (auto ran = update->run(); !ran) return fail(journal_failure(ran.error()));
  }
  if (auto committed = tx->commit(); !committed) return fail(journal_failure(committed.error()));
  return {};
}

Status Journal::record_filings(const std::vector<FileFilingRecord>& filings) {
  auto tx = Transaction::begin(db_);
  if (!tx) return fail(journal_failure(tx.error()));
  bool changed = false;
  for (const auto& filing : filings) {
    auto one = change_file(filing.file_id, filing.change);
    if (!one) return fail(std::move(one.error()));
    if (!*one) continue;
    changed = true;
    if (filing.log) {
      if (auto logged = insert_log(*filing.log); !logged) return logged;
    }
  }
  if (!changed) return {};
  if (auto committed = tx->commit(); !committed) return fail(journal_failure(committed.error()));
  return {};
}

Result<Transaction> Journal::reading() const {
  auto begun = Transaction::begin_reading(db_);
  if (!begun) return fail(journal_failure(begun.error()));
  return begun;
}

Status Journal::end_reading(Transaction reading) const {
  if (auto ended = reading.commit(); !ended) return fail(journal_failure(ended.error()));
  return {};
}

Result<RecordedFile> Journal::recorded_file(Id file_id) const {
  auto statement = Statement::prepare(
      db_,
      "SELECT s.run_id, f.study_id, f.path, f.state, f.error, f.filed_to, f.sop_uid, f.study_uid,"
      " f.patient_id, f.patient_issuer, f.patient_name, f.patient_birth, f.seen_size,"
      " f.seen_mtime, f.seen_ctime, f.seen_device, f.seen_inode"
      " FROM files f JOIN studies s ON s.id = f.study_id WHERE f.id = ?1");
  if (!statement) return fail(journal_failure(statement.error()));
  statement->bind(1, file_id);
  auto row = statement->step();
  if (!row) return fail(journal_failure(row.error()));
  if (!*row) return fail(journal_failure(fmt::format("Datei {} gibt es nicht", file_id)));
  RecordedFile out;
  out.run_id = statement->integer(0);
  out.study_id = statement->integer(1);
  out.file.id = file_id;
  out.file.path = statement->text(2);
  auto state = stored_state(*statement, 3);
  if (!state) return fail(std::move(state.error()));
  out.file.state = *state;
  out.file.error = statement->optional_text(4);
  out.file.filed_to = statement->optional_text(5);
  out.file.mark = read_mark(*statement, 6);
  return out;
}

Result<std::vector<std::optional<KnownPath>>> Journal::known_paths(
    const std::vector<std::string>& paths) const {
  // Where a file lies now comes before where it was listed, and the newest record first.
  auto files = Statement::prepare(
      db_,
      "SELECT s.run_id, f.study_id, f.id FROM files f JOIN studies s ON s.id = f.study_id"
      " WHERE f.filed_to = ?1 OR (f.filed_to IS NULL AND f.path = ?1) ORDER BY f.id DESC LIMIT 1");
  auto studies = Statement::prepare(
      db_,
      "SELECT run_id, id FROM studies WHERE filed_to = ?1 OR (filed_to IS NULL AND container = ?1)"
      " ORDER BY id DESC LIMIT 1");
  if (!files || !studies) return fail(journal_failure(db_.error_text()));
  std::vector<std::optional<KnownPath>> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    files->reset();
    files->bind(1, std::string_view(path));
    auto row = files->step();
    if (!row) return fail(journal_failure(row.error()));
    if (*row) {
      out.emplace_back(KnownPath{files->integer(0), files->integer(1), files->integer(2)});
      continue;
    }
    studies->reset();
    studies->bind(1, std::string_view(path));
    row = studies->step();
    if (!row) return fail(journal_failure(row.error()));
    out.push_back(*row ? std::optional<KnownPath>(
                             KnownPath{studies->integer(0), studies->integer(1), std::nullopt})
                       : std::nullopt);
  }
  return out;
}

Status Journal::insert_log(const NewLogEntry& entry) {
  // An entry names its run also when the page gave only the study or file, so that it
  // goes when its run is pruned.
  auto insert = Statement::prepare(
      db_,
      "INSERT INTO send_log(run_id, study_id, file_id, at, entry, resendable) VALUES("
      "COALESCE(?1, (SELECT run_id FROM studies WHERE id = ?2),"
      " (SELECT s.run_id FROM files f JOIN studies s ON s.id = f.study_id WHERE f.id = ?3)),"
      " ?2, ?3, ?4, ?5, ?6)");
  if (!insert) return fail(journal_failure(insert.error()));
  insert->bind(1, entry.run_id);
  insert->bind(2, entry.study_id);
  insert->bind(3, entry.file_id);
  insert->bind(4, std::string_view(now()));
  insert->bind(5, std::string_view(entry.payload));
  insert->bind(6, std::int64_t{entry.resendable ? 1 : 0});
  if (auto ran = insert->run(); !ran) {
    if ((sqlite3_errcode(db_.get()) & 0xff) == SQLITE_CONSTRAINT) {
      return fail(
          journal_failure("der Eintrag nennt einen Lauf, eine Studie oder eine Datei, "
                          "die es nicht gibt"));
    }
    return fail(journal_failure(ran.error()));
  }
  return {};
}

Status Journal::log(const NewLogEntry& entry) {
  auto tx = Transaction::begin(db_);
  if (!tx) return fail(journal_failure(tx.error()));
  for (const auto& [sql, id] :
       {std::pair{owner_of_run, entry.run_id}, std::pair{owner_of_study, entry.study_id},
        std::pair{owner_of_file, entry.file_id}}) {
    if (!id) continue;
    if (auto free = require_not_held_elsewhere(sql, *id); !free) return free;
  }
  if (auto logged = insert_log(entry); !logged) return logged;
  if (auto committed = tx->commit(); !committed) return fail(journal_failure(committed.error()));
  return {};
}

Result<std::vector<LogEntry>> Journal::send_log(std::size_t limit, std::optional<Id> before) const {
  auto statement = Statement::prepare(
      db_,
      "SELECT l.id, l.run_id, l.study_id, l.file_id, l.at, l.entry, l.resendable,"
      " s.state, COALESCE(s.filed_to, s.container), f.state, COALESCE(f.filed_to, f.path)"
      " FROM send_log l LEFT JOIN studies s ON s.id = l.study_id"
      " LEFT JOIN files f ON f.id = l.file_id WHERE ?2 IS NULL OR l.id < ?2"
      " ORDER BY l.id DESC LIMIT ?1");
  if (!statement) return fail(journal_failure(statement.error()));
  statement->bind(1, static_cast<std::int64_t>(limit));
  statement->bind(2, before);
  std::vector<LogEntry> out;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(journal_failure(row.error()));
    if (!*row) break;
    LogEntry entry;
    entry.id = statement->integer(0);
    entry.run_id = statement->optional_integer(1);
    entry.study_id = statement->optional_integer(2);
    entry.file_id = statement->optional_integer(3);
    entry.timestamp = statement->text(4);
    entry.payload = statement->text(5);
    // Something to send again: failed or discarded, and still there to be sent.
    const auto open_to_resend = [&](int state_column, int path_column) {
      const auto state = parse_state(statement->text(state_column));
      if (state != State::failed && state != State::discarded) return false;
      struct stat info {};
      const auto path = statement->text(path_column);
      return !path.empty() && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    };
    if (statement->integer(6) != 0) {
      if (entry.file_id) {
        entry.resendable = open_to_resend(9, 10);
      } else if (entry.study_id) {
        entry.resendable = open_to_resend(7, 8);
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<LogEntry>> Journal::run_log(Id run_id, std::size_t limit) const {
  auto statement =
      Statement::prepare(db_,
                         "SELECT id, study_id, file_id, at, entry FROM send_log WHERE run_id = ?1"
                         " ORDER BY id LIMIT ?2");
  if (!statement) return fail(journal_failure(statement.error()));
  statement->bind(1, run_id);
  statement->bind(2, static_cast<std::int64_t>(limit));
  std::vector<LogEntry> out;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(journal_failure(row.error()));
    if (!*row) break;
    LogEntry entry;
    entry.id = statement->integer(0);
    entry.run_id = run_id;
    entry.study_id = statement->optional_integer(1);
    entry.file_id = statement->optional_integer(2);
    entry.timestamp = statement->text(3);
    entry.payload = statement->text(4);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<Filing> Journal::filing(const EntryRef& entry) const {
  const char* sql = entry.kind == EntryRef::Kind::study
                        ? "SELECT filed_to, size, sha256, device, inode FROM studies WHERE id = ?1"
                        : "SELECT filed_to, size, sha256, device, inode FROM files WHERE id = ?1";
  // Asked before any move: a file of a run another window holds stays where it lies.
  if (auto free = require_not_held_elsewhere(owner_of(entry), entry.id); !free) {
    return fail(std::move(free.error()));
  }
  auto statement = Statement::prepare(db_, sql);
  if (!statement) return fail(journal_failure(statement.error()));
  statement->bind(1, entry.id);
  auto row = statement->step();
  if (!row) return fail(journal_failure(row.error()));
  if (!*row) {
    return fail(journal_failure(
        fmt::format("{} {} gibt es nicht", entry.kind == EntryRef::Kind::study ? "Studie" : "Datei",
                    entry.id)));
  }
  Filing out;
  out.filed_to = statement->optional_text(0);
  if (!statement->is_null(1) && !statement->is_null(3) && !statement->is_null(4)) {
    out.fingerprint = Fingerprint{static_cast<std::uint64_t>(statement->integer(1)),
                                  {},
                                  FileIdentity{static_cast<std::uint64_t>(statement->integer(3)),
                                               static_cast<std::uint64_t>(statement->integer(4))}};
  } else if (!statement->is_null(1) && !statement->is_null(2)) {
    out.fingerprint =
        Fingerprint{static_cast<std::uint64_t>(statement->integer(1)), statement->blob(2), {}};
  }
  return out;
}

Status Journal::record_fingerprint(const EntryRef& entry, const Fingerprint& print) {
  const char* sql = entry.kind == EntryRef::Kind::study
                        ? "UPDATE studies SET size = ?1, sha256 = ?2, device = ?3, inode = ?4"
                          " WHERE id = ?5"
                        : "UPDATE files SET size = ?1, sha256 = ?2, device = ?3, inode = ?4"
                          " WHERE id = ?5";
  if (auto free = require_not_held_elsewhere(owner_of(entry), entry.id); !free) return free;
  auto statement = Statement::prepare(db_, sql);
  if (!statement) return fail(journal_failure(statement.error()));
  bind_fingerprint(*statement, 1, print);
  statement->bind(5, entry.id);
  if (auto ran = statement->run(); !ran) return fail(journal_failure(ran.error()));
  return {};
}

Status Journal::record_filed_to(const EntryRef& entry, const std::string& path) {
  const char* sql = entry.kind == EntryRef::Kind::study
                        ? "UPDATE studies SET filed_to = ?1 WHERE id = ?2"
                        : "UPDATE files SET filed_to = ?1 WHERE id = ?2";
  if (auto free = require_not_held_elsewhere(owner_of(entry), entry.id); !free) return free;
  auto statement = Statement::prepare(db_, sql);
  if (!statement) return fail(journal_failure(statement.error()));
  statement->bind(1, std::string_view(path));
  statement->bind(2, entry.id);
  if (auto ran = statement->run(); !ran) return fail(journal_failure(ran.error()));
  return {};
}

}  // namespace dederu::journal
