#include "internal/db/db.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qel/qel.h"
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

TEST(Open, CreatesTheBuildsTableInTheWorkDirectory) {
  TempDir work;
  auto db = vornake::db::Open(work.path().string());
  EXPECT_TRUE(fs::exists(work.path() / "vornake.db"));

  // name, type, not null, default, primary key
  const std::vector<std::string> want = {
      "id INTEGER 0  1",      "repo TEXT 1  0",       "branch TEXT 1  0",      "commit_hash TEXT 1  0",
      "commit_msg TEXT 0  0", "args TEXT 0  0",       "memo TEXT 0  0",        "status TEXT 1 'queued' 0",
      "created_at TEXT 1  0", "started_at TEXT 0  0", "finished_at TEXT 0  0", "artifact_dir TEXT 0  0",
      "log_path TEXT 0  0",
  };
  std::vector<std::string> got;
  for (const auto& c : all(*db, "PRAGMA table_info(builds)")) {
    got.push_back(c.Str("name") + " " + c.Str("type") + " " + c.Str("notnull") + " " + c.Str("dflt_value") +
                  " " + c.Str("pk"));
  }
  EXPECT_EQ(got, want);

  const auto schema = all(*db, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  ASSERT_EQ(schema.size(), 2u) << sqon::ToJSON(schema);
  EXPECT_EQ(schema[0].Str("name"), "builds");
  EXPECT_NE(schema[0].Str("sql").find("AUTOINCREMENT"), std::string::npos);
  EXPECT_NE(schema[0].Str("sql").find("-- queued/running/success/failed/cancelled"), std::string::npos);
  EXPECT_EQ(schema[1].Str("name"), "sqlite_sequence");

  EXPECT_EQ(sqon::QueryRow(*db, "PRAGMA journal_mode")->Str("journal_mode"), "wal");
  EXPECT_EQ(sqon::QueryRow(*db, "PRAGMA busy_timeout")->Str("timeout"), "5000");

  auto id = sqon::LastInsertId(
      sqon::Exec(*db, "INSERT INTO builds(repo, branch, commit_hash, created_at) VALUES(?,?,?,?)", "fw",
                 "main", "abc1234", vornake::db::Now()));
  EXPECT_EQ(sqon::QueryRow(*db, "SELECT status FROM builds WHERE id=?", id)->Str("status"), "queued");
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
