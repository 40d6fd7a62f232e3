#pragma once

// Thin owners for an SQLite connection, its statements and its transactions, so that
// every handle is released on every path and every failure becomes one text.

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace dederu::journal {

class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens an existing file read-write, never through a symbolic link.
  static Result<Database> open(const std::string& path);

  sqlite3* get() const { return db_; }
  // Runs statements that return no rows.
  Status exec(const char* sql) const;
  // The text of the connection's last error.
  std::string error_text() const;
  // Rows touched by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_id() const;

 private:
  friend class Statement;

  // Statements once prepared and now idle, reset, by their text: a step per file of a
  // batch of thousands would otherwise spend most of its time compiling the same SQL.
  // Bounded by the number of texts; a statement whose text is held already is finalized.
  struct Idle {
    std::mutex mutex;
    std::map<std::string, sqlite3_stmt*, std::less<>> statements;
  };

  explicit Database(sqlite3* db) : db_(db), idle_(std::make_unique<Idle>()) {}
  sqlite3_stmt* take_idle(std::string_view sql) const;
  void give_back(std::string_view sql, sqlite3_stmt* statement) const;
  void close();

  sqlite3* db_ = nullptr;
  std::unique_ptr<Idle> idle_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  static Result<Statement> prepare(const Database& db, std::string_view sql);

  // Parameters count from 1, as in SQL.
  void bind(int index, std::int64_t value);
  void bind(int index, std::string_view text);
  void bind(int index, const std::optional<std::string>& text);
  void bind(int index, const std::optional<std::int64_t>& value);
  void bind_blob(int index, const void* data, std::size_t size);
  void bind_null(int index);

  // One step: true while a row is ready, false when done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Status run();
  // Makes the statement ready for new parameters.
  void reset();

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;
  std::string blob(int column) const;
  bool is_null(int column) const;

 private:
  Statement(const Database& db, sqlite3_stmt* statement, std::string_view sql)
      : db_(&db), statement_(statement), sql_(sql) {}
  const Database* db_;
  sqlite3_stmt* statement_;
  std::string sql_;
};

// A transaction of the connection, rolled back unless committed.
class Transaction {
 public:
  // Takes the write lock at once: the steps that follow see no other writer's changes.
  static Result<Transaction> begin(const Database& db);
  // One snapshot for many reads: each statement outside a transaction takes and drops
  // the read lock on its own, a system call pair per statement.
  static Result<Transaction> begin_reading(const Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(const Database& db) : db_(&db) {}
  const Database* db_;
};

}  // namespace dederu::journal
