// Push triggers over real repositories: real pushes into a bare repository,
// the real database and manager. Nothing here waits for a fixed time: each
// test waits for the task it expects, and proves that something did not
// happen by a later event that is handled after it.
#include "internal/trigger/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/files.h"

namespace triggertest {
namespace {

using vornake::trigger::PushRule;
using vornake::trigger::Watcher;

std::unique_ptr<Watcher> watch(Site& site, std::vector<PushRule> rules) {
  auto w = std::make_unique<Watcher>(site.DB(), site.Manager(), site.Repos().string(), std::move(rules));
  w->Start();
  return w;
}

const std::vector<PushRule> kRules = {{"f*", "main release/*", "release"}};

TEST(Push, MatchingBranchesAreQueuedOthersAreNot) {
  Site site;
  auto w = watch(site, kRules);
  // Heads present at start are remembered, not built.
  EXPECT_TRUE(site.Tasks().empty());

  site.Push("feature/y");  // no rule matches
  const std::string hash = site.Push("release/1.0");
  ASSERT_TRUE(Site::WaitFor([&] { return site.Tasks().size() == 1; })) << site.Tasks().size();
  auto task = site.Tasks()[0];
  EXPECT_EQ(task.Str("branch"), "release/1.0");
  EXPECT_TRUE(Names(task.Str("commit_hash"), hash)) << task.Str("commit_hash");
  EXPECT_EQ(task.Str("trigger"), "push");
  EXPECT_EQ(task.Str("args"), "release");
  EXPECT_EQ(task.Str("memo"), "push 0000000.." + hash.substr(0, 7));
  ASSERT_TRUE(Site::WaitFor([&] { return site.Tasks("status='success'").size() == 1; }));

  // A force push to an older commit is a move too.
  const std::string before = site.Push("main", "two");
  ASSERT_TRUE(Site::WaitFor([&] { return site.Tasks("status='success'").size() == 2; }));
  git(site.Clone(), {"reset", "-q", "--hard", "HEAD~1"});
  const std::string forced = site.Push("main", "rewritten");
  ASSERT_TRUE(Site::WaitFor([&] { return site.Tasks("branch='main'").size() == 2; }));
  const auto rows = site.Tasks("branch='main'");
  EXPECT_TRUE(Names(rows[1].Str("commit_hash"), forced));
  EXPECT_EQ(rows[1].Str("memo"), "push " + before.substr(0, 7) + ".." + forced.substr(0, 7));
  EXPECT_TRUE(site.Tasks("branch='feature/y'").empty());
}

TEST(Push, ThreePushesWhileQueuedLeaveOneTaskWithTheNewestCommit) {
  Site site;
  auto w = watch(site, kRules);
  // A build of main by hand keeps the branch busy; pushed tasks wait behind it.
  const auto busy = sqon::LastInsertId(sqon::Exec(
      *site.DB(),
      "INSERT INTO builds(repo,branch,commit_hash,args,status,created_at) VALUES('fw','main',?,?,?,?)",
      git(site.Clone(), {"rev-parse", "--short", "main"}), std::string("sleep 30"), std::string("queued"),
      vornake::db::Now()));
  site.Manager().Submit(busy);
  // Only once the script runs: git refuses pushes while a build adds its
  // worktree ("bad object worktrees/main/HEAD").
  const fs::path log = site.Work() / "logs" / (std::to_string(busy) + ".log");
  ASSERT_TRUE(
      Site::WaitFor([&] { return testsupport::ReadFile(log).find("sleeping") != std::string::npos; }));

  std::string last;
  for (int i = 0; i < 3; ++i) {
    last = site.Push("main", "push " + std::to_string(i));
    ASSERT_TRUE(Site::WaitFor([&] {
      const auto q = site.Tasks("trigger='push' AND status='queued'");
      return q.size() == 1 && Names(q[0].Str("commit_hash"), last);
    })) << i;
  }
  const auto queued = site.Tasks("trigger='push' AND status='queued'");
  ASSERT_EQ(queued.size(), 1u);
  // Replaced tasks never ran; the memo keeps the start of the range.
  EXPECT_TRUE(site.Tasks("trigger='push' AND status NOT IN ('queued','cancelled')").empty());
  EXPECT_THAT(queued[0].Str("memo"), ::testing::EndsWith(".." + last.substr(0, 7)));
  EXPECT_EQ(site.Tasks("id=" + std::to_string(busy))[0].Str("status"), "running");  // never cancelled

  EXPECT_FALSE(site.Manager().Cancel(busy));
  ASSERT_TRUE(Site::WaitFor([&] { return site.Tasks("trigger='push' AND status='success'").size() == 1; }));
}

TEST(Push, ACommitBuiltWithTheSameArgumentsIsNotBuiltAgain) {
  Site site;
  auto w = watch(site, kRules);
  const std::string hash = site.Push("release/1");
  ASSERT_TRUE(Site::WaitFor([&] { return site.Tasks("status='success'").size() == 1; }));
  // Another branch at the same commit: already built with "release".
  git(site.Clone(), {"push", "-q", "origin", hash + ":refs/heads/release/2"});
  // Handled in order: once main's task is there, release/2 was looked at.
  site.Push("main");
  ASSERT_TRUE(Site::WaitFor([&] { return !site.Tasks("branch='main'").empty(); }));
  EXPECT_TRUE(site.Tasks("branch='release/2'").empty());
  // git refuses a push while a build adds its worktree to the repository
  // ("bad object worktrees/main/HEAD"): the next push waits for the build.
  ASSERT_TRUE(Site::WaitFor([&] { return site.Tasks("status='success'").size() == 2; }));
  // With other arguments it is built.
  auto other = watch(site, {{"fw", "release/*", "debug"}});
  git(site.Clone(), {"push", "-q", "origin", hash + ":refs/heads/release/3"});
  ASSERT_TRUE(Site::WaitFor([&] { return site.Tasks("args='debug'").size() == 1; }));
  EXPECT_EQ(site.Tasks("args='debug'")[0].Str("branch"), "release/3");
}

TEST(Push, RestartBuildsHeadsThatMovedOnceAndNothingElse) {
  Site site;
  const std::string first = site.Push("release/1");
  {
    auto w = watch(site, kRules);
    EXPECT_TRUE(site.Tasks().empty());
  }
  // Down: one branch moves, one is made, one stays.
  const std::string moved = site.Push("main");
  const std::string made = site.Push("release/2");
  {
    auto w = watch(site, kRules);
    // Start has read and queued before it returns.
    const auto tasks = site.Tasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].Str("branch"), "main");
    EXPECT_TRUE(Names(tasks[0].Str("commit_hash"), moved));
    EXPECT_EQ(tasks[1].Str("branch"), "release/2");
    EXPECT_TRUE(Names(tasks[1].Str("commit_hash"), made));
  }
  {
    auto w = watch(site, kRules);
    EXPECT_EQ(site.Tasks().size(), 2u);  // unchanged heads: nothing
  }
  // The manager's restart too: the database is opened again.
  site.Close();
  site.Open();
  auto w = watch(site, kRules);
  EXPECT_EQ(site.Tasks().size(), 2u);
}

TEST(Push, CheckReadsAtOnceAndPackedRefsCount) {
  Site site;
  auto w = watch(site, kRules);
  EXPECT_EQ(w->Check("nothing-here"), std::nullopt);
  EXPECT_EQ(w->Check("fw"), 0);
  // A ref written by git's packing, not as a loose file.
  const std::string hash = site.Push("release/p");
  git(site.Fw(), {"pack-refs", "--all", "--prune"});
  EXPECT_FALSE(std::filesystem::exists(site.Fw() / "refs" / "heads" / "release" / "p"));
  ASSERT_TRUE(Site::WaitFor([&] { return site.Tasks("status='success'").size() == 1; }));
  const std::string next = site.Push("release/p");
  ASSERT_TRUE(Site::WaitFor([&] { return site.Tasks().size() == 2; }));
  EXPECT_TRUE(Names(site.Tasks()[1].Str("commit_hash"), next));
  EXPECT_EQ(w->Check("fw"), 0);
}

TEST(Push, ARuleThatMatchesNoRepositoryIsLoggedOnceAtStart) {
  Site site;
  auto w = watch(site, {{"nothing*", "main", ""}, {"fw", "main", ""}});
  const std::string log = testsupport::ReadFile(site.ServiceLog());
  EXPECT_THAT(log, ::testing::HasSubstr("triggers: repo \"nothing*\" matches no repository"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("repo \"fw\" matches no")));
  EXPECT_EQ(w->Check("nothing-here"), std::nullopt);
}

TEST(Push, ManyBranchesAtOnceQueueOneTaskEachInOrder) {
  Site site;
  auto w = watch(site, kRules);
  std::vector<std::string> refspecs = {"push", "-q", "origin"};
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "release/b%03d", i);
    git(site.Clone(), {"commit", "-q", "--allow-empty", "-m", name});
    refspecs.push_back(git(site.Clone(), {"rev-parse", "HEAD"}) + ":refs/heads/" + std::string(name));
    want.push_back(name);
  }
  refspecs.push_back("HEAD:refs/heads/other");  // matches no rule
  git(site.Clone(), refspecs);
  ASSERT_TRUE(Site::WaitFor([&] { return site.Tasks().size() >= 200; })) << site.Tasks().size();
  std::vector<std::string> got;
  for (const auto& t : site.Tasks()) got.push_back(t.Str("branch"));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace triggertest
