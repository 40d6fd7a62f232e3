/*
 * Wraps a SQLite connection, its prepared statements and its transactions. Database owns the
 * connection and a pool of idle statements keyed by their SQL text. Statement::prepare takes a
 * statement from the pool or prepares a new one, and a Statement's destructor resets it and gives
 * it back, so a text used again skips preparing. The pool is guarded by a mutex, and the
 * connection is opened in SQLite's serialized mode. Statement and Transaction hold a pointer to
 * their Database, so the Database must outlive them. Transaction begins on creation and rolls back
 * on destruction unless its commit succeeded.
 */
#include "journal/sqlite.hpp"

#include <fmt/format.h>

#include <utility>

namespace dederu::journal {

namespace {

// Another process of the program (a second window, the command-line companion) may
// hold the write lock for the short time of one step.
constexpr int busy_wait_ms = 5000;

// More different texts than the journal's code holds: a text built at run time never
// makes the idle statements grow without end.
constexpr std::size_t max_idle_statements = 128;

}  // namespace

// The moved-from Database keeps neither a connection nor a pool, so its destructor closes nothing.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), idle_(std::move(other.idle_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // Closes what this one held, finalizing its idle statements, before taking over the other's.
    close();
    db_ = std::exchange(other.db_, nullptr);
    idle_ = std::move(other.idle_);
  }
  return *this;
}

Database::~Database() {
  close();
}

void Database::close() {
  // Finalized first: a connection with statements left would stay open as a zombie,
  // holding the file.
  if (idle_) {
    for (auto& [sql, statement] : idle_->statements) sqlite3_finalize(statement);
    idle_->statements.clear();
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3_stmt* Database::take_idle(std::string_view sql) const {
  if (!idle_) return nullptr;
  const std::lock_guard lock(idle_->mutex);
  // A statement leaves the pool while it is in use, so two live Statements with the same text
  // never share one sqlite3_stmt; the second prepares its own.
  const auto found = idle_->statements.find(sql);
  if (found == idle_->statements.end()) return nullptr;
  sqlite3_stmt* statement = found->second;
  idle_->statements.erase(found);
  return statement;
}

void Database::give_back(std::string_view sql, sqlite3_stmt* statement) const {
  // Reset, it holds no read snapshot and no bound text.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  // After close, when db_ is null, a statement handed back is finalized rather than kept.
  if (idle_ && db_ != nullptr) {
    const std::lock_guard lock(idle_->mutex);
    // A full pool, or a text that another idle statement already holds, means this statement is
    // finalized instead of kept.
    if (idle_->statements.size() < max_idle_statements &&
        idle_->statements.emplace(std::string(sql), statement).second) {
      return;
    }
  }
  sqlite3_finalize(statement);
}

Result<Database> Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  // NOFOLLOW refuses a path that is a symbolic link; without a create flag, the file must already
  // exist.
  const int code = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  // Owned at once, so that a handle SQLite returns even on failure is closed when owner goes out
  // of scope.
  Database owner(db);
  if (code != SQLITE_OK) {
    // With a handle, the connection's message says why the open failed; without one, only the
    // result code can.
    return fail(db != nullptr ? owner.error_text() : std::string(sqlite3_errstr(code)));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_wait_ms);
  return owner;
}

Status Database::exec(const char* sql) const {
  char* message = nullptr;
  // sqlite3_exec runs every statement in the text, so several statements separated by semicolons
  // run in one call.
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : error_text();
    sqlite3_free(message);
    return fail(std::move(text));
  }
  return {};
}

std::string Database::error_text() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "no database";
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}

std::int64_t Database::last_insert_id() const {
  return sqlite3_last_insert_rowid(db_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      sql_(std::move(other.sql_)) {}

Statement::~Statement() {
  // A moved-from Statement has a null statement_ and gives nothing back.
  if (statement_ != nullptr) db_->give_back(sql_, statement_);
}

Result<Statement> Statement::prepare(const Database& db, std::string_view sql) {
  if (sqlite3_stmt* idle = db.take_idle(sql)) return Statement(db, idle, sql);
  sqlite3_stmt* statement = nullptr;
  // PERSISTENT tells SQLite the statement will be kept a long time, as the pool keeps it.
  if (sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()),
                         SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
    return fail(db.error_text());
  }
  return Statement(db, statement, sql);
}

void Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(statement_, index, value);
}

void Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the bind.
  sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) {
    bind(index, std::string_view(*text));
  } else {
    bind_null(index);
  }
}

void Statement::bind(int index, const std::optional<std::int64_t>& value) {
  if (value) {
    bind(index, *value);
  } else {
    bind_null(index);
  }
}

void Statement::bind_blob(int index, const void* data, std::size_t size) {
  sqlite3_bind_blob64(statement_, index, data, size, SQLITE_TRANSIENT);
}

void Statement::bind_null(int index) {
  sqlite3_bind_null(statement_, index);
}

Result<bool> Statement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // Any other code is an error carrying the connection's message, including SQLITE_BUSY once the
  // busy wait runs out.
  return fail(db_->error_text());
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(std::move(row.error()));
    // Any rows the statement returns are stepped past and dropped.
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::string Statement::text(int column) const {
  const auto* bytes = sqlite3_column_text(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  // The text is fetched before its length, so the length is that of the UTF-8 form. A NULL column
  // reads as empty text; optional_text tells the two apart.
  if (bytes == nullptr) return {};
  return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)};
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::nullopt;
  return integer(column);
}

std::string Statement::blob(int column) const {
  const auto* bytes = sqlite3_column_blob(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (bytes == nullptr) return {};
  return {static_cast<const char*>(bytes), static_cast<std::size_t>(size)};
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

Result<Transaction> Transaction::begin(const Database& db) {
  // IMMEDIATE takes the write lock at once, waiting up to the busy time. A write later in the
  // transaction then cannot fail on the lock after its reads.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return fail(std::move(begun.error()));
  return Transaction(db);
}

Result<Transaction> Transaction::begin_reading(const Database& db) {
  // DEFERRED takes no lock until the first read, for a transaction that only reads one consistent
  // snapshot.
  if (auto begun = db.exec("BEGIN DEFERRED"); !begun) return fail(std::move(begun.error()));
  return Transaction(db);
}

Transaction::~Transaction() {
  // Any transaction not committed is rolled back, including one whose commit failed; the outcome
  // of the rollback is ignored.
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  auto committed = db_->exec("COMMIT");
  if (committed) db_ = nullptr;
  return committed;
}

}  // namespace dederu::journal
