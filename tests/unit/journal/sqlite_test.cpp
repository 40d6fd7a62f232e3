#include "journal/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace dederu::journal {
namespace {

namespace fs = std::filesystem;

// A journal-like file in write-ahead mode with the rows 1 and 2.
class SqliteOwners : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "PRAGMA journal_mode=WAL; CREATE TABLE t(x INTEGER);"
                           " INSERT INTO t VALUES(1), (2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_close(raw), SQLITE_OK);
  }

  fs::path path() const { return dir_.path() / "imports.sqlite"; }

  static std::vector<std::int64_t> all_rows(const Database& db) {
    auto select = Statement::prepare(db, "SELECT x FROM t ORDER BY x");
    EXPECT_TRUE(select) << select.error();
    std::vector<std::int64_t> rows;
    while (select && select->step().value_or(false)) rows.push_back(select->integer(0));
    return rows;
  }

  testing_support::TempDir dir_;
};

TEST_F(SqliteOwners, a_statement_left_in_the_middle_of_its_rows_holds_no_snapshot_once_done) {
  auto reader = Database::open(path().string());
  ASSERT_TRUE(reader) << reader.error();
  {
    auto select = Statement::prepare(*reader, "SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(select) << select.error();
    ASSERT_TRUE(select->step().value_or(false));
    EXPECT_EQ(select->integer(0), 1);
  }
  // Another window writes and empties the write-ahead file: no reader holds it back.
  auto writer = Database::open(path().string());
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->exec("INSERT INTO t VALUES(3)"));
  auto checkpoint = Statement::prepare(*writer, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint) << checkpoint.error();
  ASSERT_TRUE(checkpoint->step().value_or(false));
  EXPECT_EQ(checkpoint->integer(0), 0) << "a reader blocked the checkpoint";
  EXPECT_EQ(checkpoint->integer(1), 0) << "the write-ahead file was not emptied";

  // The same text again starts from the first row and sees the new one.
  EXPECT_EQ(all_rows(*reader), (std::vector<std::int64_t>{1, 2, 3}));
  auto bound = Statement::prepare(*reader, "SELECT count(*) FROM t WHERE x > ?1");
  ASSERT_TRUE(bound);
  bound->bind(1, std::int64_t{1});
  ASSERT_TRUE(bound->step().value_or(false));
  EXPECT_EQ(bound->integer(0), 2);
}

TEST_F(SqliteOwners, a_closed_connection_leaves_nothing_open_behind_it) {
  {
    auto db = Database::open(path().string());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES(3)"));
    EXPECT_EQ(all_rows(*db), (std::vector<std::int64_t>{1, 2, 3}));
    // Moved once, as the journal's owner moves it.
    Database moved = std::move(*db);
    EXPECT_EQ(all_rows(moved), (std::vector<std::int64_t>{1, 2, 3}));
  }
  // The last connection of a write-ahead journal removes its companions when it closes;
  // one kept open by a statement left behind would keep them.
  EXPECT_FALSE(fs::exists(path().string() + "-wal"));
  EXPECT_FALSE(fs::exists(path().string() + "-shm"));
}

}  // namespace
}  // namespace dederu::journal
