#include "internal/db/db.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include "qel/qel.h"
#include "sqon/sqlite/sqlite.h"
#include "sqon/sqon.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

// Debug logging into a directory of its own, read back as text.
class DebugLog {
 public:
  DebugLog() {
    qel::LogConfig cfg;
    cfg.Path = (dir_.path() / "log").string();
    cfg.Debug = true;
    if (auto err = qel::InitLogging(&cfg)) throw err;
  }
  ~DebugLog() { qel::InitLogging(nullptr); }
  std::string Text() const {
    std::ifstream in(dir_.path() / "log" / "log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  TempDir dir_;
};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

sqon::Records all(sqon::Operator& op, std::string_view sql) {
  sqon::Records rs;
  sqon::FetchRow(sqon::Query(op, sql), [&](sqon::Record r) {
    rs.push_back(std::move(r));
    return true;
  });
  return rs;
}

// Each index of the table as "name(columns)", by name.
std::vector<std::string> indexes(sqon::Operator& op) {
  std::vector<std::string> out;
  for (const auto& index : all(op, "SELECT name FROM sqlite_master WHERE type='index' ORDER BY name")) {
    std::string columns;
    for (const auto& c : all(op, "PRAGMA index_info(" + index.Str("name") + ")"))
      columns += (columns.empty() ? "" : ",") + c.Str("name");
    out.push_back(index.Str("name") + "(" + columns + ")");
  }
  return out;
}

// The task list's order, each of its filters with that order, and a
// repository's branch.
std::vector<std::string> listIndexes() {
  return {
      "builds_branch_created_at(branch,created_at)",
      "builds_created_at(created_at)",
      "builds_repo_branch_created_at(repo,branch,created_at)",
      "builds_repo_created_at(repo,created_at)",
      "builds_status_created_at(status,created_at)",
      "builds_trigger_created_at(trigger,created_at)",
  };
}

TEST(Open, CreatesTheBuildsTableInTheWorkDirectory) {
  TempDir work;
  auto db = vornake::db::Open(work.path().string());
  EXPECT_TRUE(fs::exists(work.path() / "vornake.db"));

  // name, type, not null, default, primary key
  const std::vector<std::string> want = {
      "id INTEGER 0  1",       "repo TEXT 1  0",
      "branch TEXT 1  0",      "commit_hash TEXT 1  0",
      "commit_msg TEXT 0  0",  "args TEXT 0  0",
      "memo TEXT 0  0",        "status TEXT 1 'queued' 0",
      "created_at TEXT 1  0",  "started_at TEXT 0  0",
      "finished_at TEXT 0  0", "artifact_dir TEXT 0  0",
      "log_path TEXT 0  0",    "trigger TEXT 1 'manual' 0",
  };
  std::vector<std::string> got;
  for (const auto& c : all(*db, "PRAGMA table_info(builds)")) {
    got.push_back(c.Str("name") + " " + c.Str("type") + " " + c.Str("notnull") + " " + c.Str("dflt_value") +
                  " " + c.Str("pk"));
  }
  EXPECT_EQ(got, want);

  const auto tables = all(*db, "SELECT name, sql FROM sqlite_master WHERE type='table' ORDER BY name");
  ASSERT_EQ(tables.size(), 2u) << sqon::ToJSON(tables);
  EXPECT_EQ(tables[0].Str("name"), "builds");
  EXPECT_NE(tables[0].Str("sql").find("AUTOINCREMENT"), std::string::npos);
  EXPECT_NE(tables[0].Str("sql").find("-- queued/running/success/failed/cancelled"), std::string::npos);
  EXPECT_EQ(tables[1].Str("name"), "sqlite_sequence");
  EXPECT_EQ(indexes(*db), listIndexes());

  EXPECT_EQ(sqon::QueryRow(*db, "PRAGMA journal_mode")->Str("journal_mode"), "wal");
  EXPECT_EQ(sqon::QueryRow(*db, "PRAGMA busy_timeout")->Str("timeout"), "5000");

  auto id = sqon::LastInsertId(
      sqon::Exec(*db, "INSERT INTO builds(repo, branch, commit_hash, created_at) VALUES(?,?,?,?)", "fw",
                 "main", "abc1234", vornake::db::Now()));
  EXPECT_EQ(sqon::QueryRow(*db, "SELECT status FROM builds WHERE id=?", id)->Str("status"), "queued");
}

// An older file: the table as it was made before the list had its indexes
// and before tasks recorded what started them,
// with rows of every shape (NULL columns, texts with quotes and non-ASCII,
// a deleted row so the id sequence is ahead of the largest id). The table is
// written out here, not taken from Open: it is the layout files made by
// earlier versions have, and stays so whatever Open comes to create.
TEST(Open, GivesAnOlderDatabaseItsIndexesAndKeepsEveryRow) {
  TempDir work;
  {
    auto old = sqon::sqlite::MustConnect((work.path() / "vornake.db").string());
    sqon::Exec(*old, R"(CREATE TABLE builds (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    repo         TEXT NOT NULL,
    branch       TEXT NOT NULL,
    commit_hash  TEXT NOT NULL,
    commit_msg   TEXT,
    args         TEXT,
    memo         TEXT,
    status       TEXT NOT NULL DEFAULT 'queued', -- queued/running/success/failed/cancelled
    created_at   TEXT NOT NULL,
    started_at   TEXT,
    finished_at  TEXT,
    artifact_dir TEXT,
    log_path     TEXT
))");
    const char* statuses[] = {"queued", "success", "failed", "cancelled"};
    auto [tx, err] = old->Begin();
    ASSERT_FALSE(err) << err.Message();
    for (int i = 0; i < 3000; ++i) {
      const std::string n = std::to_string(i);
      sqon::Exec(
          *tx,
          "INSERT INTO builds(repo,branch,commit_hash,commit_msg,args,memo,status,created_at,started_at,"
          "finished_at,artifact_dir,log_path) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
          "repo" + std::to_string(i % 7), i % 2 ? "main" : "feature/x", "abc" + n,
          i % 5 ? std::optional<std::string>("修复 '" + n + "'") : std::nullopt,
          std::optional<std::string>(i % 3 ? "--jobs " + n : ""), std::optional<std::string>(),
          statuses[i % 4], "2024-01-01 00:00:" + n, std::optional<std::string>(),
          std::optional<std::string>(), std::optional<std::string>(),
          std::optional<std::string>("logs/" + n + ".log"));
    }
    ASSERT_FALSE(tx->Commit());
    sqon::Exec(*old, "DELETE FROM builds WHERE id=3000");
    EXPECT_EQ(indexes(*old), std::vector<std::string>{});
  }
  const auto before = [&] {
    auto db = sqon::sqlite::MustConnect((work.path() / "vornake.db").string());
    return all(*db, "SELECT * FROM builds ORDER BY id");
  }();
  ASSERT_EQ(before.size(), 2999u);

  auto db = vornake::db::Open(work.path().string());
  EXPECT_EQ(indexes(*db), listIndexes());
  // Every earlier task was started by hand.
  auto after = before;
  for (auto& row : after) row.Set("trigger", "manual");
  EXPECT_EQ(all(*db, "SELECT * FROM builds ORDER BY id"), after);
  EXPECT_EQ(sqon::QueryRow(*db, "PRAGMA integrity_check")->Str("integrity_check"), "ok");
  // The ids go on after the deleted last one, as they did before.
  const auto id = sqon::LastInsertId(sqon::Exec(
      *db, "INSERT INTO builds(repo, branch, commit_hash, created_at) VALUES('r','main','c','x')"));
  EXPECT_EQ(id, 3001);
  // Each filter of the list finds its rows through its index.
  for (const auto& [where, arg, n] : std::vector<std::tuple<std::string, std::string, std::int64_t>>{
           {"repo=?", "repo3", 428},
           {"branch=?", "main", 1500},
           {"status=?", "failed", 750},
           {"trigger=?", "manual", 3000}}) {  // with the row inserted above
    const std::string count = "SELECT COUNT(*) AS n FROM builds WHERE " + where;
    EXPECT_EQ(sqon::QueryRow(*db, count, arg)->Int("n"), n) << where;
    sqon::Records plan;
    sqon::FetchRow(sqon::Query(*db, "EXPLAIN QUERY PLAN " + count, arg), [&](sqon::Record r) {
      plan.push_back(std::move(r));
      return true;
    });
    ASSERT_EQ(plan.size(), 1u) << where;
    EXPECT_TRUE(plan[0].Str("detail").starts_with("SEARCH builds USING COVERING INDEX"))
        << plan[0].Str("detail");
  }
}

TEST(Open, MarksBuildsLeftRunningAsFailedOnce) {
  TempDir work;
  {
    auto db = vornake::db::Open(work.path().string());
    const char* insert =
        "INSERT INTO builds(repo, branch, commit_hash, status, created_at, started_at, finished_at) "
        "VALUES('fw', ?, 'abc1234', ?, '2024-01-01 10:00:00', ?, ?)";
    sqon::Exec(*db, insert, "a", "running", "2024-01-01 10:00:01", nullptr);
    sqon::Exec(*db, insert, "b", "queued", nullptr, nullptr);
    sqon::Exec(*db, insert, "c", "running", "2024-01-01 10:00:02", nullptr);
    sqon::Exec(*db, insert, "d", "success", "2024-01-01 10:00:03", "2024-01-01 10:05:00");
  }
  DebugLog log;
  const std::string before = vornake::db::Now();
  auto db = vornake::db::Open(work.path().string());
  const std::string after = vornake::db::Now();

  const auto rows = all(*db, "SELECT branch, status, started_at, finished_at FROM builds ORDER BY id");
  ASSERT_EQ(rows.size(), 4u);
  for (int i : {0, 2}) {
    EXPECT_EQ(rows[i].Str("status"), "failed") << i;
    EXPECT_GE(rows[i].Str("finished_at"), before) << i;
    EXPECT_LE(rows[i].Str("finished_at"), after) << i;
  }
  EXPECT_EQ(rows[1],
            (sqon::Record{
                {"branch", "b"}, {"status", "queued"}, {"started_at", nullptr}, {"finished_at", nullptr}}));
  EXPECT_EQ(rows[3].Str("status"), "success");
  EXPECT_EQ(rows[3].Str("finished_at"), "2024-01-01 10:05:00");
  EXPECT_EQ(occurrences(log.Text(), "db: 2 stale running build(s) marked as failed"), 1u) << log.Text();

  // A second opening finds nothing to repair and creates nothing.
  const auto schema = all(*db, "SELECT * FROM sqlite_master");
  db.reset();
  db = vornake::db::Open(work.path().string());
  EXPECT_EQ(all(*db, "SELECT branch, status, started_at, finished_at FROM builds ORDER BY id"), rows);
  EXPECT_EQ(all(*db, "SELECT * FROM sqlite_master"), schema);
  EXPECT_EQ(occurrences(log.Text(), "stale running"), 1u) << log.Text();
}

// A burst of readers leaves every connection it opened open for the next
// burst, up to the pool's cap of seventeen; none is closed for being idle.
TEST(Open, KeepsTheConnectionsOfABurstOfReaders) {
  TempDir work;
  auto db = vornake::db::Open(work.path().string());
  for (const std::size_t burst : {10u, 17u}) {
    std::vector<sqon::Rows> readers;
    for (std::size_t i = 0; i < burst; ++i) readers.push_back(sqon::Query(*db, "SELECT id FROM builds"));
    EXPECT_GE(db->OpenConnections(), burst);
    readers.clear();
    // Up to the pool's bound (17), every connection a burst opened stays for the next.
    EXPECT_EQ(db->OpenConnections(), burst) << burst;
  }
}

TEST(Open, RaisesWhenTheDatabaseCannotBeOpened) {
  TempDir work;
  EXPECT_THROW(vornake::db::Open((work.path() / "no" / "such" / "dir").string()), dyn::Error);
}

TEST(Now, IsLocalTimeInSortableText) {
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "CST-8", 1);  // eight hours east of UTC, no tz database needed
  tzset();
  const time_t t0 = time(nullptr);
  const std::string now = vornake::db::Now();
  const time_t t1 = time(nullptr);

  const std::string shape = "dddd-dd-dd dd:dd:dd";
  ASSERT_EQ(now.size(), shape.size()) << now;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(now[i])) != 0 : now[i] == shape[i])
        << now;
  }
  struct tm parsed {};
  ASSERT_NE(strptime(now.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
  parsed.tm_isdst = -1;
  const time_t back = mktime(&parsed);
  EXPECT_GE(back, t0);
  EXPECT_LE(back, t1);

  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Statuses, CatalogueInOrderWithLabels) {
  EXPECT_EQ(sqon::ToJSON(vornake::db::Statuses()),
            R"([{"label":"排队中","value":"queued"},{"label":"运行中","value":"running"},)"
            R"({"label":"成功","value":"success"},{"label":"失败","value":"failed"},)"
            R"({"label":"已取消","value":"cancelled"}])");
}

}  // namespace

// A download reads a row, a deletion forgets the task meanwhile: what the
// download read must not be remembered, or the deleted task's files would
// still be served from memory.
TEST(EndedPaths, ReadsOlderThanADeletionAreNotRemembered) {
  vornake::db::EndedPaths ended(2);
  const vornake::db::EndedPaths::Paths paths{"logs/1.log", "artifacts/fw/main/1"};
  std::vector<std::int64_t> told;
  ended.WhenForgotten([&](std::int64_t id) { told.push_back(id); });

  const auto beforeDeletion = ended.Take();
  ended.Forget(1);
  ended.Remember(1, paths, beforeDeletion);
  EXPECT_EQ(ended.Find(1), nullptr);

  ended.Remember(1, paths, ended.Take());
  ASSERT_NE(ended.Find(1), nullptr);
  EXPECT_EQ(ended.Find(1)->artifacts, "artifacts/fw/main/1");
  ended.Forget(1);
  EXPECT_EQ(ended.Find(1), nullptr);
  EXPECT_EQ(told, (std::vector<std::int64_t>{1, 1}));

  // The memory stays within its bound.
  for (std::int64_t id = 2; id <= 5; ++id) ended.Remember(id, paths, ended.Take());
  int held = 0;
  for (std::int64_t id = 1; id <= 5; ++id) held += ended.Find(id) != nullptr;
  EXPECT_EQ(held, 2);
}
