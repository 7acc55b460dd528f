/*
 * Tests sqon's free functions (Exec, Query, QueryRow, FetchRow, Scan) and the sqlite DB handle,
 * with a fresh file database per test made by the fixture. Failing statements write report lines
 * to the sqon log and then throw dyn::Error, whose message matches the first line. Other tests
 * cover how rows read as text, how cursors hold and return pool connections, and how Scan converts
 * values or raises. Transactions, commit counting and WAL settings on every connection are covered
 * as well.
 */
#include "sqon/sqon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>

#include "sqon/sqlite/sqlite.h"
#include "testdb.h"

namespace {

using sqon::Args;
using sqon::Record;

// SetUp connects to t.db inside a fresh temp directory and creates table t with four columns.
class SqonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = sqon::sqlite::MustConnect(file());
    sqon::Exec(
        *db,
        "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, n INTEGER, memo TEXT)");
  }
  std::string file() const { return (dir.path() / "t.db").string(); }
  std::int64_t insert(std::string_view name, std::int64_t n) {
    // Returns the new id, which counts from 1 in each test's fresh table.
    return sqon::LastInsertId(sqon::Exec(*db, "INSERT INTO t(name, n) VALUES(?, ?)", name, n));
  }

  // Members are destroyed in reverse order, so db closes its connections before the directory is
  // removed.
  sqontest::TempDir dir;
  std::shared_ptr<sqon::sqlite::DB> db;
};

TEST_F(SqonTest, FailingStatementsAreReportedLineByLineThenRaised) {
  insert("taken", 1);
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> lines;
  };
  // Report lines list each bound argument with its type. The "%" in "a 100% dup" shows that
  // argument text is printed verbatim.
  const Case cases[] = {
      {"syntax error, query",
       [&] { sqon::Query(*db, "SELEC * FROM t WHERE id=?", 7); },
       {"[sqon] ERR: near \"SELEC\": syntax error\n", "[sqon] SQL: SELEC * FROM t WHERE id=?\n",
        "[sqon]   ARG0 (int64): 7\n"}},
      {"syntax error, query row",
       [&] { sqon::QueryRow(*db, "SELEC 1"); },
       {"[sqon] ERR: near \"SELEC\": syntax error\n", "[sqon] SQL: SELEC 1\n"}},
      {"constraint, exec with text and int",
       [&] { sqon::Exec(*db, "INSERT INTO t(id, name) VALUES(?, ?)", 1, "a 100% dup"); },
       {"[sqon] ERR: UNIQUE constraint failed: t.id\n", "[sqon] SQL: INSERT INTO t(id, name) VALUES(?, ?)\n",
        "[sqon]   ARG0 (int64): 1\n", "[sqon]   ARG1 (string): a 100% dup\n"}},
      {"failure while producing the first row",
       [&] { sqon::Query(*db, "SELECT abs(?)", std::numeric_limits<std::int64_t>::min()); },
       {"[sqon] ERR: integer overflow\n", "[sqon] SQL: SELECT abs(?)\n",
        "[sqon]   ARG0 (int64): -9223372036854775808\n"}},
      {"too few arguments",
       [&] { sqon::Exec(*db, "UPDATE t SET n=? WHERE id=?", 1); },
       {"[sqon] ERR: sqon: the statement takes 2 arguments, got 1\n",
        "[sqon] SQL: UPDATE t SET n=? WHERE id=?\n", "[sqon]   ARG0 (int64): 1\n"}},
      {"two statements in one text",
       [&] { sqon::Exec(*db, "DELETE FROM t; DROP TABLE t"); },
       {"[sqon] ERR: sqon: more than one statement in the text\n",
        "[sqon] SQL: DELETE FROM t; DROP TABLE t\n"}},
  };
  for (const Case& c : cases) {
    sqontest::LogCapture log;
    std::string raised;
    try {
      c.run();
    } catch (const dyn::Error& e) {
      raised = e.Message();
    }
    EXPECT_EQ(log.Writes(), c.lines) << c.name;
    // This guards the lines[0] access below.
    ASSERT_FALSE(c.lines.empty());
    // The first report line must carry exactly the message that was raised.
    EXPECT_EQ("[sqon] ERR: " + raised + "\n", c.lines[0]) << c.name;
  }
  // The refused texts changed nothing.
  EXPECT_EQ(sqon::QueryRow(*db, "SELECT count(*) AS c FROM t")->Int("c"), 1);
}

TEST_F(SqonTest, QueryRowReadsTheFirstRowAsText) {
  insert("first", 5);
  insert("second", 6);
  auto row = sqon::QueryRow(*db, "SELECT * FROM t ORDER BY id");
  ASSERT_TRUE(row.has_value());
  // Every column comes back as text, even the integers, while NULL stays a null value.
  EXPECT_EQ(*row, (Record{{"id", "1"}, {"name", "first"}, {"n", "5"}, {"memo", nullptr}}));
  EXPECT_EQ(sqon::ToJSON(row), R"({"id":"1","memo":null,"n":"5","name":"first"})");
  // Str of a null member is the empty string.
  EXPECT_EQ(row->Str("memo"), "");

  auto missing = sqon::QueryRow(*db, "SELECT * FROM t WHERE id=?", 99);
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(sqon::ToJSON(missing), "{}");
  EXPECT_EQ(missing.value_or(Record()).Str("name"), "");
  // An absent row combined with value_or(Record()) reads as "" and 0.
  EXPECT_EQ(missing.value_or(Record()).Int("id"), 0);
}

TEST_F(SqonTest, ColumnValuesAreTheirTextForms) {
  auto row = sqon::QueryRow(*db, "SELECT ? AS i, 1.5 AS r, x'00ff' AS b, ? AS t, ? AS flag, NULL AS z",
                            std::int64_t{-42}, "日本", true);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Str("i"), "-42");
  EXPECT_EQ(row->Str("r"), "1.5");
  // The blob comes back as its raw two bytes, including the zero byte.
  EXPECT_EQ(row->Str("b"), std::string("\x00\xff", 2));
  EXPECT_EQ(row->Str("t"), "日本");
  // true is bound as the integer 1.
  EXPECT_EQ(row->Int("flag"), 1);
  EXPECT_TRUE(row->Find("z") != nullptr && row->Find("z")->IsNull());
}

TEST_F(SqonTest, FetchRowVisitsRowsInOrderAndAlwaysClosesTheCursor) {
  for (int i = 1; i <= 5; ++i) insert("r" + std::to_string(i), i);

  std::vector<std::string> names;
  sqon::FetchRow(sqon::Query(*db, "SELECT name FROM t ORDER BY n DESC"), [&](Record r) {
    names.push_back(r.Str("name"));
    // Returning false after the third name stops the walk, so only r5, r4 and r3 are seen.
    return names.size() < 3;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"r5", "r4", "r3"}));

  sqon::Rows rows = sqon::Query(*db, "SELECT name FROM t");
  // An exception from the callback propagates out of FetchRow.
  EXPECT_THROW(sqon::FetchRow(rows, [](Record) -> bool { throw tov::New("stop"); }), dyn::Error);
  // Even after that exception, the cursor is closed and rows tests false.
  EXPECT_FALSE(rows);

  int calls = 0;
  // An empty Rows never calls the callback.
  sqon::FetchRow(sqon::Rows(), [&](Record) { return ++calls > 0; });
  EXPECT_EQ(calls, 0);

  // Every cursor above gave its connection back: one connection is enough.
  EXPECT_EQ(db->OpenConnections(), 1u);
}

TEST_F(SqonTest, ExecResultCountsOnlyThisStatement) {
  EXPECT_EQ(insert("a", 1), 1);
  EXPECT_EQ(insert("b", 1), 2);
  auto updated = sqon::Exec(*db, "UPDATE t SET memo=? WHERE n=?", "m", 1);
  EXPECT_EQ(sqon::RowsAffected(updated), 2);
  // An earlier insert on the same connection must not show through.
  EXPECT_EQ(sqon::LastInsertId(updated), 0);
  auto none = sqon::Exec(*db, "UPDATE t SET memo='x' WHERE id=?", 99);
  EXPECT_EQ(sqon::RowsAffected(none), 0);
  auto ddl = sqon::Exec(*db, "CREATE TABLE u (x)");
  EXPECT_EQ(sqon::RowsAffected(ddl), 0);
  EXPECT_EQ(sqon::LastInsertId(ddl), 0);
  auto deleted = sqon::Exec(*db, "DELETE FROM t");
  EXPECT_EQ(sqon::RowsAffected(deleted), 2);
  // AUTOINCREMENT keeps counting after the DELETE, so the next id is 3, not 1.
  EXPECT_EQ(insert("c", 1), 3) << "ids are never reused";
}

TEST_F(SqonTest, ScanReadsOneRowIntoDestinations) {
  insert("a", 7);
  std::int64_t count = -1;
  // Scan returns true when a row was read.
  EXPECT_TRUE(sqon::Scan(db->QueryRow("SELECT count(*) FROM t", {}), &count));
  EXPECT_EQ(count, 1);

  std::string name;
  int n = 0;
  std::optional<std::string> memo = "before";
  sqon::Value raw;
  EXPECT_TRUE(sqon::Scan(db->QueryRow("SELECT name, n, memo, memo FROM t", {}), &name, &n, &memo, &raw));
  EXPECT_EQ(name, "a");
  EXPECT_EQ(n, 7);
  // A NULL makes the optional empty, overwriting "before".
  EXPECT_EQ(memo, std::nullopt);
  // A sqon::Value destination keeps the NULL as it is.
  EXPECT_TRUE(raw.IsNull());

  count = -1;
  EXPECT_FALSE(sqon::Scan(db->QueryRow("SELECT id FROM t WHERE id=?", {99}), &count));
  // When no row matches, Scan returns false and writes nothing.
  EXPECT_EQ(count, -1) << "no row leaves the destination alone";
  // With no destinations, Scan only reports whether a row exists.
  EXPECT_TRUE(sqon::Scan(db->QueryRow("SELECT * FROM t WHERE id=?", {1})));
  EXPECT_FALSE(sqon::Scan(db->QueryRow("SELECT * FROM t WHERE id=?", {2})));
}

TEST_F(SqonTest, ScanRaisesWhatDoesNotFit) {
  insert("abc", 1);
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string error;
  };
  std::string s;
  std::int64_t i = 0;
  bool b = false;
  const Case cases[] = {
      {"query error", [&] { sqon::Scan(db->QueryRow("SELECT nope FROM t", {}), &s); },
       "no such column: nope"},
      {"count mismatch", [&] { sqon::Scan(db->QueryRow("SELECT name, n FROM t", {}), &s); },
       "sqon.Scan: 1 destinations for 2 columns"},
      {"null into string", [&] { sqon::Scan(db->QueryRow("SELECT memo FROM t", {}), &s); },
       "sqon.Scan: NULL does not fit string"},
      {"text into int", [&] { sqon::Scan(db->QueryRow("SELECT name FROM t", {}), &i); },
       "sqon.Scan: \"abc\" does not fit int64"},
      {"text into bool", [&] { sqon::Scan(db->QueryRow("SELECT name FROM t", {}), &b); },
       "sqon.Scan: \"abc\" does not fit bool"},
  };
  for (const Case& c : cases) {
    sqontest::LogCapture log;
    try {
      c.run();
      ADD_FAILURE() << c.name << ": nothing raised";
    } catch (const dyn::Error& e) {
      EXPECT_EQ(e.Message(), c.error) << c.name;
    }
    // Unlike Exec and Query, Scan raises without writing to the sqon log, even for a query error.
    EXPECT_TRUE(log.Writes().empty()) << c.name << ": Scan writes no report";
  }
}

TEST_F(SqonTest, ArgumentsBindByType) {
  const Args args = {dyn::Value("text"), dyn::Value::OfInt64(-5), dyn::Value(),
                     dyn::Value(false),  dyn::Value(2.5),         dyn::Value(std::uint64_t{9})};
  auto row = sqon::QueryRow(*db,
                            "SELECT typeof(?1) AS a, typeof(?2) AS b, typeof(?3) AS c, typeof(?4) AS d, "
                            "typeof(?5) AS e, ?6 AS f",
                            args);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(
      *row,
      (Record{{"a", "text"}, {"b", "integer"}, {"c", "null"}, {"d", "integer"}, {"e", "real"}, {"f", "9"}}));

  sqontest::LogCapture log;
  // A list has no SQL type, so binding it is refused and reported before the exception.
  EXPECT_THROW(sqon::QueryRow(*db, "SELECT ?", Args{dyn::Value(dyn::List{})}), dyn::Error);
  ASSERT_FALSE(log.Writes().empty());
  EXPECT_EQ(log.Writes()[0], "[sqon] ERR: sqon: argument 0 of type " + dyn::Value(dyn::List{}).TypeName() +
                                 " cannot be bound\n");
}

TEST_F(SqonTest, EveryConnectionRunsWalWithTheBusyTimeout) {
  // Open cursors each hold a connection, so every round reads the settings
  // from a connection opened just for it.
  std::vector<sqon::Rows> held;
  for (int round = 0; round < 4; ++round) {
    // Round 0 reads on the first connection, which the cursor then keeps; each later round needs a
    // new connection, so every connection is checked.
    EXPECT_EQ(sqon::QueryRow(*db, "PRAGMA busy_timeout")->Str("timeout"), "5000") << round;
    EXPECT_EQ(sqon::QueryRow(*db, "PRAGMA journal_mode")->Str("journal_mode"), "wal") << round;
    held.push_back(sqon::Query(*db, "SELECT 1"));
    // Each held cursor keeps exactly one connection, so after r+1 rounds there are r+1 open
    // connections.
    EXPECT_EQ(db->OpenConnections(), held.size());
  }
  held.clear();
  // Dropping the cursors returns their connections, and any beyond maxIdle are closed.
  EXPECT_LE(db->OpenConnections(), sqon::sqlite::Options().maxIdle);
}

TEST_F(SqonTest, ACursorMayBeReadWhileOtherStatementsRun) {
  for (int i = 1; i <= 3; ++i) insert("r", i);
  std::int64_t sum = 0;
  sqon::FetchRow(sqon::Query(*db, "SELECT id FROM t ORDER BY id"), [&](Record r) {
    // An Exec and a QueryRow run while the outer cursor is still open.
    sqon::Exec(*db, "UPDATE t SET memo='seen' WHERE id=?", r.Int("id"));
    sum += sqon::QueryRow(*db, "SELECT n FROM t WHERE id=?", r.Int("id"))->Int("n");
    return true;
  });
  // n is 1, 2 and 3 for the three rows, so the sum is 6.
  EXPECT_EQ(sum, 6);
  EXPECT_EQ(sqon::QueryRow(*db, "SELECT count(*) AS c FROM t WHERE memo='seen'")->Int("c"), 3);
}

TEST_F(SqonTest, AStrayBeginDoesNotReachTheNextStatement) {
  sqon::Exec(*db, "BEGIN");
  insert("after begin", 1);
  // Another handle sees the row only if the insert was committed.
  auto other = sqon::sqlite::MustConnect(file());
  // The row is visible from a second handle, so the stray BEGIN did not leave the insert in an
  // open transaction.
  EXPECT_EQ(sqon::QueryRow(*other, "SELECT count(*) AS c FROM t")->Int("c"), 1);
}

TEST_F(SqonTest, CachedStatementsFollowSchemaChanges) {
  insert("a", 1);
  EXPECT_EQ(sqon::QueryRow(*db, "SELECT * FROM t")->size(), 4u);
  sqon::Exec(*db, "ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x'");
  auto row = sqon::QueryRow(*db, "SELECT * FROM t");
  // SELECT * picks up the new column, so no statement prepared before the ALTER was reused as it
  // was.
  EXPECT_EQ(row->size(), 5u);
  EXPECT_EQ(row->Str("extra"), "x");
}

TEST_F(SqonTest, TransactionsCommitOrRollBack) {
  {
    auto [tx, err] = db->Begin();
    ASSERT_FALSE(err) << err.Message();
    sqon::Exec(*tx, "INSERT INTO t(name) VALUES(?)", "kept");
    // The same text twice at once on the transaction's one connection.
    std::vector<std::string> pairs;
    // Two identical cursors stay open at once on the transaction's single connection.
    sqon::FetchRow(sqon::Query(*tx, "SELECT name FROM t"), [&](Record outer) {
      sqon::FetchRow(sqon::Query(*tx, "SELECT name FROM t"), [&](Record inner) {
        pairs.push_back(outer.Str("name") + "/" + inner.Str("name"));
        return true;
      });
      return true;
    });
    EXPECT_EQ(pairs, (std::vector<std::string>{"kept/kept"}));
    EXPECT_FALSE(tx->Commit());
    // After Commit, Exec returns an error as the second member of its result.
    EXPECT_TRUE(tx->Exec("SELECT 1", {}).second) << "a finished transaction refuses statements";
  }
  {
    auto [tx, err] = db->Begin();
    ASSERT_FALSE(err);
    sqon::Exec(*tx, "INSERT INTO t(name) VALUES(?)", "dropped by rollback");
    EXPECT_FALSE(tx->Rollback());
  }
  {
    auto [tx, err] = db->Begin();
    ASSERT_FALSE(err);
    // The transaction goes out of scope without Commit, so its insert is rolled back.
    sqon::Exec(*tx, "INSERT INTO t(name) VALUES(?)", "dropped by destruction");
  }
  std::vector<std::string> names;
  sqon::FetchRow(sqon::Query(*db, "SELECT name FROM t"), [&](Record r) {
    names.push_back(r.Str("name"));
    return true;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"kept"}));
}

TEST_F(SqonTest, CommitsCountWhatReadersCanSeeChange) {
  // value() assumes the count exists, which holds for this file database in WAL mode.
  const auto commits = [&] { return db->Commits().value(); };
  const std::uint64_t start = commits();
  insert("a", 1);
  EXPECT_EQ(commits(), start + 1);
  sqon::QueryRow(*db, "SELECT count(*) FROM t");
  EXPECT_EQ(commits(), start + 1) << "a read commits nothing";
  {
    auto [tx, err] = db->Begin();
    ASSERT_FALSE(err);
    sqon::Exec(*tx, "INSERT INTO t(name) VALUES('b')");
    sqon::Exec(*tx, "INSERT INTO t(name) VALUES('c')");
    EXPECT_EQ(commits(), start + 1) << "nothing is visible before the commit";
    // The two inserts count as a single commit, made here.
    EXPECT_FALSE(tx->Commit());
  }
  EXPECT_EQ(commits(), start + 2);
  {
    auto [tx, err] = db->Begin();
    ASSERT_FALSE(err);
    sqon::Exec(*tx, "INSERT INTO t(name) VALUES('dropped')");
    // A rollback adds no commit.
    EXPECT_FALSE(tx->Rollback());
  }
  EXPECT_EQ(commits(), start + 2);
  // Another handle's commits are its own: this one cannot see them counted.
  auto other = sqon::sqlite::MustConnect(file());
  sqon::Exec(*other, "INSERT INTO t(name) VALUES('elsewhere')");
  EXPECT_EQ(commits(), start + 2);
  // The other handle starts its own count, which reaches 1 after its one insert.
  EXPECT_EQ(other->Commits().value(), 1u);
}

TEST_F(SqonTest, CountingCommitsKeepsTheLogCheckpointed) {
  // Counting takes SQLite's automatic checkpoint over; without it the log
  // would hold every page ever written: 200 commits of 100 KB, 20 MB.
  const std::string blob(100 * 1000, 'x');
  for (int i = 0; i < 200; ++i) sqon::Exec(*db, "INSERT INTO t(name, memo) VALUES('big', ?)", blob);
  // 8u << 20 is 8 MiB, well under the 20 MB that every page would add up to.
  EXPECT_LT(std::filesystem::file_size(file() + "-wal"), 8u << 20);
  EXPECT_EQ(sqon::QueryRow(*db, "SELECT count(*) AS c FROM t WHERE memo=?", blob)->Int("c"), 200);
}

TEST(Connect, CommitsAreNotCountedWithoutWal) {
  // Each connection of ":memory:" has a database of its own, journaled in memory.
  auto db = sqon::sqlite::MustConnect(":memory:");
  // Without a WAL file there is nothing to count, so Commits has no value.
  EXPECT_EQ(db->Commits(), std::nullopt);
}

TEST(Connect, ReportsAFileThatCannotBeOpened) {
  sqontest::TempDir dir;
  // The parent directory does not exist, so SQLite cannot create the file.
  const std::string name = (dir.path() / "missing" / "x.db").string();
  auto [db, err] = sqon::sqlite::Connect(name);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(err.Message(), "unable to open database file");
  // MustConnect raises the same failure instead of returning it.
  EXPECT_THROW(sqon::sqlite::MustConnect(name), dyn::Error);
}

}  // namespace
