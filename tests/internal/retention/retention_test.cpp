// The janitor on a real work directory: a real SQLite database, real log and
// artifact files, a real git repository with worktrees.
#include "internal/retention/retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/gitutil/gitutil.h"
#include "qel/qel.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::WriteFile;
using namespace vornake;

namespace {

std::string daysAgo(int days) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

class Retention : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "work" / "builds");
    fs::create_directories(dir / "repos");
    db = db::Open((dir / "work").string());
    qel::LogConfig log;
    log.Path = (dir / "servicelog").string();
    ASSERT_FALSE(qel::InitLogging(&log));
  }
  void TearDown() override {
    const qel::LogConfig toStandardError;
    qel::InitLogging(&toStandardError);
  }

  // One pass, and what it wrote to the service log.
  std::pair<retention::Report, std::string> sweep(retention::Rules rules) {
    const std::size_t before = ReadFile(serviceLog()).size();
    auto report = retention::Sweep(*db, options(rules));
    return {std::move(report), ReadFile(serviceLog()).substr(before)};
  }
  fs::path serviceLog() const { return dir / "servicelog" / "log"; }

  // A build row with a log of 100 bytes and an artifact directory of 1000
  // (when it ran far enough to have them).
  void addBuild(std::int64_t id, const std::string& branch, const std::string& status, int endedDaysAgo) {
    const bool finished = status != "queued" && status != "running";
    const std::string log = "logs/" + std::to_string(id) + ".log";
    const std::string artifacts = "artifacts/fw/" + branch + "/" + std::to_string(id);
    WriteFile(dir / "work" / log, std::string(100, 'l'));
    WriteFile(dir / "work" / artifacts / "images" / "app.bin", std::string(1000, 'a'));
    sqon::Exec(
        *db,
        "INSERT INTO builds (id, repo, branch, commit_hash, status, created_at, started_at, finished_at, "
        "artifact_dir, log_path) VALUES (?, 'fw', ?, 'abc1234', ?, ?, ?, ?, ?, ?)",
        id, branch, status, daysAgo(endedDaysAgo + 1), daysAgo(endedDaysAgo + 1),
        finished ? std::optional<std::string>(daysAgo(endedDaysAgo)) : std::nullopt, artifacts, log);
  }

  std::set<std::int64_t> ids() {
    std::set<std::int64_t> found;
    sqon::FetchRow(sqon::Query(*db, "SELECT id FROM builds"), [&](const sqon::Record& r) {
      found.insert(r.Int("id"));
      return true;
    });
    return found;
  }

  retention::Options options(retention::Rules rules) {
    return {.workdir = (dir / "work").string(),
            .repoDir = (dir / "repos").string(),
            .rules = rules,
            .ended = ended};
  }

  testsupport::TempDir temp{"vornake-retention"};
  const fs::path dir = temp.path();
  std::shared_ptr<sqon::sqlite::DB> db;
  std::shared_ptr<db::EndedPaths> ended = std::make_shared<db::EndedPaths>();
};

TEST_F(Retention, DeletesRowsLogsAndArtifactsTogetherAndNeverUnfinishedBuilds) {
  const struct {
    const char* name;
    retention::Rules rules;
    std::set<std::int64_t> deleted;
  } cases[] = {
      {"no limits", {0, 0}, {}},
      // main: 1..4 finished, 5 queued, 6 running; dev: 7 old, 8 recent; 9 cancelled long ago.
      {"keep 2 per branch", {2, 0}, {1, 2}},
      {"keep 1 per branch", {1, 0}, {1, 2, 3, 7}},
      {"keep 30 days", {0, 30}, {1, 7, 9}},
      {"both", {3, 30}, {1, 7, 9}},
      {"keep 1 and 30 days", {1, 30}, {1, 2, 3, 7, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sqon::Exec(*db, "DELETE FROM builds");
    fs::remove_all(dir / "work" / "logs");
    fs::remove_all(dir / "work" / "artifacts");
    addBuild(1, "main", "success", 200);
    addBuild(2, "main", "failed", 3);
    addBuild(3, "main", "success", 2);
    addBuild(4, "main", "success", 1);
    addBuild(5, "main", "queued", 400);
    addBuild(6, "main", "running", 400);
    addBuild(7, "dev", "success", 90);
    addBuild(8, "dev", "failed", 0);
    addBuild(9, "legacy", "cancelled", 365);
    // The service remembers the paths of every build it served files of.
    for (std::int64_t id = 1; id <= 9; ++id) ended->Remember(id, {"log", "artifacts"}, ended->Take());

    const auto [report, logged] = sweep(c.rules);
    EXPECT_THAT(report.builds, ElementsAreArray(c.deleted));
    EXPECT_EQ(report.bytes, c.deleted.size() * 1100);
    if (c.deleted.empty()) {
      EXPECT_EQ(logged.find("retention: deleted"), std::string::npos) << logged;
    } else {
      std::string named;
      for (std::int64_t id : c.deleted) named += (named.empty() ? "#" : ", #") + std::to_string(id);
      EXPECT_THAT(logged, HasSubstr("retention: deleted " + std::to_string(c.deleted.size()) +
                                    " finished build(s), " + std::to_string(report.bytes) +
                                    " bytes freed: " + named + "\n"));
    }
    const auto left = ids();
    for (std::int64_t id = 1; id <= 9; ++id) {
      const bool gone = c.deleted.contains(id);
      EXPECT_EQ(left.contains(id), !gone) << id;
      EXPECT_EQ(fs::exists(dir / "work" / "logs" / (std::to_string(id) + ".log")), !gone) << id;
      const std::string branch = id <= 6 ? "main" : id <= 8 ? "dev" : "legacy";
      EXPECT_EQ(fs::exists(dir / "work" / "artifacts" / "fw" / branch / std::to_string(id)), !gone) << id;
      EXPECT_EQ(ended->Find(id) == nullptr, gone) << id;
    }
  }
}

// A first pass over a long backlog still logs one short line: the first 20
// ids and how many more.
TEST_F(Retention, LogLineNamesTwentyBuildsAtMost) {
  for (std::int64_t id = 1; id <= 25; ++id) addBuild(id, "main", "success", 1);
  const auto [report, logged] = sweep({1, 0});
  ASSERT_EQ(report.builds.size(), 24u);
  std::string named = "#1";
  for (int id = 2; id <= 20; ++id) named += ", #" + std::to_string(id);
  EXPECT_THAT(logged, HasSubstr("retention: deleted 24 finished build(s), 26400 bytes freed: " + named +
                                " and 4 more\n"));
}

TEST_F(Retention, StoredPathsOutsideTheWorkDirectoryAreLeftAlone) {
  WriteFile(dir / "precious" / "keep.txt", "keep");
  sqon::Exec(
      *db,
      "INSERT INTO builds (id, repo, branch, commit_hash, status, created_at, finished_at, artifact_dir, "
      "log_path) VALUES (1, 'fw', 'main', 'abc', 'success', ?, ?, '../precious', '.')",
      daysAgo(100), daysAgo(100));
  const auto report = retention::Sweep(*db, options({0, 30}));
  EXPECT_THAT(report.builds, ElementsAreArray({1}));
  EXPECT_TRUE(fs::exists(dir / "precious" / "keep.txt"));
  EXPECT_TRUE(fs::exists(dir / "work" / "vornake.db"));
}

TEST_F(Retention, WorktreesOfDeletedBranchesGo) {
  const std::string repo = (dir / "repos" / "fw").string();
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", repo, "-c", "user.name=T", "-c", "user.email=t@test.invalid"});
    const auto r = gitutil::Run("", args);
    ASSERT_FALSE(r.error) << r.error.Message();
  };
  fs::create_directories(repo);
  git({"init", "-q", "-b", "main"});
  git({"commit", "-q", "--allow-empty", "-m", "first"});
  const std::string builds = (dir / "work" / "builds" / "fw").string();
  for (const char* branch : {"feature/gone", "busy", "kept"}) {
    git({"branch", branch});
    git({"worktree", "add", "-q", "--detach", builds + "/" + branch, branch});
  }
  git({"worktree", "add", "-q", "--detach", builds + "/main", "main"});
  git({"branch", "-D", "feature/gone"});
  git({"branch", "-D", "busy"});
  // A queued build keeps its branch's worktree, whatever the branch's fate.
  sqon::Exec(*db,
             "INSERT INTO builds (repo, branch, commit_hash, status, created_at) VALUES ('fw', 'busy', 'x', "
             "'queued', ?)",
             daysAgo(0));

  const auto report = retention::Sweep(*db, options({}));
  EXPECT_THAT(report.worktrees, ElementsAreArray({builds + "/feature/gone"}));
  EXPECT_FALSE(fs::exists(builds + "/feature/gone"));
  for (const char* kept : {"busy", "kept", "main"}) EXPECT_TRUE(fs::exists(builds + "/" + kept)) << kept;
  const auto listed = gitutil::Run("", {"-C", repo, "worktree", "list", "--porcelain"});
  EXPECT_EQ(listed.value.find("feature/gone"), std::string::npos) << listed.value;
  EXPECT_NE(listed.value.find(builds + "/kept"), std::string::npos);
}

}  // namespace
