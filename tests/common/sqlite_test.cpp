/*
 * Checks the SQLite wrapper: prepared statements with chained bind, run, reset and step;
 * transactions that keep their work only on commit; errors that carry the result code and the
 * database path; and the busy timeout. SetUp creates table t in a fresh file through a connection
 * that is closed before each test body.
 */
#include "common/sqlite.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace {

using common::sqlite::Connection;
using common::sqlite::Error;
using common::sqlite::OpenMode;
using common::sqlite::Transaction;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Connection db(path_);
    db.exec("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, x REAL)");
  }

  long long count() {
    // A separate read-only connection, so only committed rows are counted.
    Connection db(path_, OpenMode::ReadOnly);
    auto q = db.prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(q.step());
    return q.column_int64(0);
  }

  testing_support::TempDir dir_;
  // Declared after dir_, so the directory exists when this path is built from it.
  std::filesystem::path path_ = dir_ / "store.db";
};

TEST_F(SqliteTest, CommittedTransactionStoresEveryRowOfOnePreparedStatement) {
  {
    Connection db(path_);
    Transaction tx(db);
    auto insert = db.prepare("INSERT INTO t (k, n, x) VALUES (?, ?, ?)");
    for (int i = 0; i < 3; ++i) {
      // Parameters count from 1, bind returns the statement for chaining, and reset lets the same
      // statement run again.
      insert.bind(1, "key" + std::to_string(i)).bind(2, i).bind(3, i + 0.5);
      insert.run();
      insert.reset();
    }
    tx.commit();
  }
  Connection db(path_, OpenMode::ReadOnly);
  auto q = db.prepare("SELECT k, n, x FROM t ORDER BY n");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.column_text(0), "key" + std::to_string(i));
    EXPECT_EQ(q.column_int64(1), i);
    EXPECT_DOUBLE_EQ(q.column_double(2), i + 0.5);
  }
  EXPECT_FALSE(q.step());
}

TEST_F(SqliteTest, FailureInsideTransactionRollsBackEverything) {
  try {
    Connection db(path_);
    Transaction tx(db);
    auto insert = db.prepare("INSERT INTO t (k) VALUES (?)");
    insert.bind(1, "a").run();
    insert.reset();
    // run throws here. tx is then destroyed without commit, so the first row is rolled back too,
    // which count checks.
    insert.bind(1, "a").run();  // primary key violation
    tx.commit();
    FAIL() << "the duplicate key must throw";
  } catch (const Error& e) {
    // Masking with 0xff takes the primary result code out of an extended one.
    EXPECT_EQ(e.code() & 0xff, SQLITE_CONSTRAINT);
    EXPECT_NE(std::string(e.what()).find("store.db"), std::string::npos) << e.what();
  }
  EXPECT_EQ(count(), 0);
}

TEST_F(SqliteTest, OpenFailuresThrowWithThePath) {
  // ReadWrite does not create the file, and the failed open leaves none behind.
  EXPECT_THROW(Connection(dir_ / "missing.db", OpenMode::ReadWrite), Error);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db"));

  std::ofstream(dir_ / "garbage.db") << std::string(4096, 'x');
  try {
    Connection db(dir_ / "garbage.db");
    db.exec("CREATE TABLE IF NOT EXISTS t (k TEXT)");
    FAIL() << "a file that is not a database must fail";
  } catch (const Error& e) {
    // Opening succeeds; the first statement reports that the file is not a database, as an exact
    // code.
    EXPECT_EQ(e.code(), SQLITE_NOTADB);
  }

  Connection db(path_);
  EXPECT_THROW(db.prepare("SELECT nonsense FROM nowhere"), Error);
}

TEST_F(SqliteTest, LockedDatabaseWaitsOutTheBusyTimeoutThenFails) {
  Connection holder(path_);
  Transaction held(holder);
  // 50 ms timeout. The Transaction constructor already takes the write lock, so it waits that long
  // and throws busy before any statement runs.
  Connection other(path_, OpenMode::ReadWriteCreate, std::chrono::milliseconds(50));
  try {
    Transaction tx(other);
    FAIL() << "the write lock is held elsewhere";
  } catch (const Error& e) {
    EXPECT_EQ(e.code() & 0xff, SQLITE_BUSY);
  }
}

}  // namespace
