#pragma once

// Thin owners for an SQLite connection, its statements and its transactions, so that
// every handle is released on every path and every failure becomes one text.

#include <sqlite3.h>

#include <cstdint>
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
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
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
  Statement(const Database& db, sqlite3_stmt* statement) : db_(&db), statement_(statement) {}
  const Database* db_;
  sqlite3_stmt* statement_;
};

// BEGIN IMMEDIATE on creation; rolled back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(const Database& db);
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
