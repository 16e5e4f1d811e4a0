/*
 * Exercises the SQLite wrapper on a real database file: binding and reading values, reusing
 * statements, transactions, open options and errors. A Database prepares Statements, which are
 * bound, stepped and read; a Transaction covers a scope and rolls back unless commit() was called.
 * Failures in SQLite are expected as SqliteError. The fixture gives each test a fresh folder, and
 * the database file appears only when a test opens it.
 */
#include "platform/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::Database;
using platform::SqliteError;
using platform::Statement;
using platform::Transaction;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sqlite_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "t.sqlite").string();
  }
  // Runs after the test body, whose connections are local objects and therefore closed by then.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
};

TEST_F(SqliteTest, BoundTextIsStoredLiterallyAndReadBack) {
  Database db(path_);
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, data BLOB, x REAL)");
  // Text that would break out of a quoted literal if it were pasted into SQL.
  const std::string hostile = "a'); DROP TABLE t; --";
  // The explicit length is needed because the data begins with a NUL byte; without it the string
  // would be empty.
  const std::string blob("\0\1\2\xff", 4);
  // Parameters are numbered from 1, as in SQLite, while the columns read below are numbered from
  // 0.
  db.prepare("INSERT INTO t (id, name, data, x) VALUES (?, ?, ?, ?)")
      .bind(1, 7)
      .bind(2, hostile)
      .bind_blob(3, blob)
      .bind(4, 2.5)
      .run();
  // 2^40 does not fit into 32 bits, so a narrowing anywhere on the way in or out would change it.
  db.prepare("INSERT INTO t (id, name) VALUES (?, ?)").bind(1, std::int64_t{1} << 40).bind_null(2).run();

  Statement s = db.prepare("SELECT id, name, data, x FROM t ORDER BY id");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.column_int(0), 7);
  EXPECT_EQ(s.column_text(1), hostile);
  EXPECT_EQ(s.column_blob(2), blob);
  EXPECT_DOUBLE_EQ(s.column_double(3), 2.5);
  EXPECT_EQ(s.column_type(1), SQLITE_TEXT);
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.column_int(0), std::int64_t{1} << 40);
  EXPECT_TRUE(s.column_is_null(1));
  EXPECT_FALSE(s.step());
  EXPECT_EQ(db.query_int("SELECT count(*) FROM t"), 2);
}

TEST_F(SqliteTest, StatementIsReusableAfterResetAndAfterAFailedStep) {
  Database db(path_);
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  Statement ins = db.prepare("INSERT INTO t (id, v) VALUES (?, ?)");
  ins.bind(1, 1).bind(2, "one").run();
  // Same key again: a constraint failure with SQLite's extended code.
  ins.bind(1, 1).bind(2, "again");
  try {
    ins.step();
    FAIL() << "duplicate key accepted";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  // The failed step above must not leave the statement stuck: new values can be bound and run at
  // once.
  ins.bind(1, 2).bind(2, "two").run();
  EXPECT_EQ(db.query_int("SELECT count(*) FROM t"), 2);
  EXPECT_EQ(db.last_insert_rowid(), 2);
}

TEST_F(SqliteTest, TransactionCommitsOrRollsBack) {
  {
    // The inner scope closes this connection, so the checks below read what reached the file.
    Database db(path_);
    db.exec("CREATE TABLE t (v INTEGER)");
    {
      Transaction tx(db);
      db.prepare("INSERT INTO t VALUES (?)").bind(1, 1).run();
      EXPECT_TRUE(db.in_transaction());
      tx.commit();
    }
    EXPECT_FALSE(db.in_transaction());
    {
      Transaction tx(db);
      db.prepare("INSERT INTO t VALUES (?)").bind(1, 2).run();
      // Leaves scope without commit: rolled back.
    }
    try {
      Transaction tx(db);
      db.prepare("INSERT INTO t VALUES (?)").bind(1, 3).run();
      throw std::runtime_error("interrupted");
    } catch (const std::runtime_error&) {
    }
  }
  Database again(path_);
  // This alone would not prove the rollbacks: SQLite converts the text "1,2" to the integer 1 as
  // well. The row count below settles it.
  EXPECT_EQ(again.query_int("SELECT group_concat(v) FROM t"), 1);
  EXPECT_EQ(again.query_int("SELECT count(*) FROM t"), 1);
}

TEST_F(SqliteTest, DurableWalSetsModeAndSynchronousFull) {
  Database db(path_);
  db.set_durable_wal();
  EXPECT_EQ(db.journal_mode(), "wal");
  EXPECT_EQ(db.query_int("PRAGMA synchronous"), 2);  // FULL
}

TEST_F(SqliteTest, RefusesMisuse) {
  Database db(path_);
  // Text after the first statement is an error instead of being silently dropped.
  EXPECT_THROW(db.prepare("SELECT 1; SELECT 2"), SqliteError);
  EXPECT_THROW(db.prepare("NOT SQL"), SqliteError);
  EXPECT_THROW(db.exec("CREATE TABLE"), SqliteError);
  Statement s = db.prepare("SELECT ?");
  EXPECT_THROW(s.bind(2, 1), SqliteError);  // no such parameter
  // Trailing separators are not a second statement.
  EXPECT_NO_THROW(db.prepare("SELECT 1;  \n"));
}

TEST_F(SqliteTest, OpenOptionsAreHonoured) {
  platform::OpenOptions no_create;
  no_create.create = false;
  EXPECT_THROW(Database(path_, no_create), SqliteError);
  // The refused open must not leave an empty file behind.
  EXPECT_FALSE(fs::exists(path_));
  {
    // A read-only connection cannot create the file, so it is made and closed here first.
    Database db(path_);
    db.exec("CREATE TABLE t (v INTEGER)");
  }
  platform::OpenOptions ro;
  ro.read_only = true;
  Database reader(path_, ro);
  EXPECT_EQ(reader.query_int("SELECT count(*) FROM t"), 0);
  EXPECT_THROW(reader.exec("INSERT INTO t VALUES (1)"), SqliteError);
}

TEST_F(SqliteTest, MovedDatabaseKeepsTheConnectionAndCloseIsIdempotent) {
  Database a(path_);
  a.exec("CREATE TABLE t (v INTEGER)");
  Database b(std::move(a));
  EXPECT_FALSE(a.is_open());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  EXPECT_TRUE(b.is_open());
  b.prepare("INSERT INTO t VALUES (?)").bind(1, 5).run();
  EXPECT_EQ(b.query_int("SELECT v FROM t"), 5);
  // The second close() must do nothing; using the closed database afterwards throws instead of
  // crashing.
  b.close();
  b.close();
  EXPECT_FALSE(b.is_open());
  EXPECT_THROW(b.exec("SELECT 1"), SqliteError);
}

TEST_F(SqliteTest, ImmediateTransactionSeesAnotherWriterAtOnce) {
  Database a(path_);
  a.set_durable_wal();
  a.exec("CREATE TABLE t (v INTEGER)");
  Database b(path_);
  // Takes the write lock on construction, before any statement has run. The second connection
  // therefore fails when its transaction begins, not later in the middle of its work.
  Transaction hold(a);
  try {
    Transaction second(b);
    FAIL() << "second writer began while the first held the lock";
  } catch (const SqliteError& e) {
    // The low byte is the primary code. An extended one such as 517 also gives 517 & 0xff = 5,
    // which is SQLITE_BUSY.
    EXPECT_EQ(e.code() & 0xff, SQLITE_BUSY);
  }
}

}  // namespace
