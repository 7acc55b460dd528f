// Repository browsing over the real server: repository and branch listings,
// commit lists with their count, and the refusals of names that must never
// reach a path or git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace handlertest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> strings(const rapidjson::Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.GetArray()) out.emplace_back(v.GetString());
  return out;
}

TEST(Repos, ListsRepositoriesInNameOrder) {
  auto e = Get("/api/repos");
  ASSERT_EQ(e.code(), 200) << e.body;
  // broken counts: it looks like a repository until git is asked.
  EXPECT_EQ(strings(e.data()), (std::vector<std::string>{"broken", "empty", "fw"}));
}

TEST(Repos, RootThatCannotBeListedAnswers500AndIsLogged) {
  WaitIdle();  // no build may look for its repository meanwhile
  const fs::path aside = Host::Root() / "repos-aside";
  fs::rename(Host::Repos(), aside);
  auto e = Get("/api/repos");
  fs::rename(aside, Host::Repos());
  EXPECT_EQ(e.code(), 500);
  EXPECT_THAT(e.mesg(), HasSubstr(Host::Repos().string()));
  EXPECT_THAT(ReadFile(Host::ServiceLog()), HasSubstr("handleRepos: " + e.mesg()));
}

TEST(Repos, EmptyRootListsNothing) {
  // An empty root is simulated by swapping in an empty directory.
  WaitIdle();
  const fs::path aside = Host::Root() / "repos-aside";
  fs::rename(Host::Repos(), aside);
  fs::create_directories(Host::Repos());
  auto e = Get("/api/repos");
  fs::remove(Host::Repos());
  fs::rename(aside, Host::Repos());
  ASSERT_EQ(e.code(), 200);
  EXPECT_EQ(e.body.find("\"data\": []") != std::string::npos, true) << e.body;
}

TEST(Branches, ListsBranchesInGitOrder) {
  auto e = Get("/api/repos/fw/branches");
  ASSERT_EQ(e.code(), 200) << e.body;
  EXPECT_EQ(strings(e.data()), (std::vector<std::string>{"dev", "feature/x", "main"}));

  auto empty = Get("/api/repos/empty/branches");
  ASSERT_EQ(empty.code(), 200) << empty.body;
  EXPECT_TRUE(empty.data().IsArray() && empty.data().Empty()) << empty.body;
}

TEST(Branches, GitFailureAnswers500AndIsLogged) {
  auto e = Get("/api/repos/broken/branches");
  EXPECT_EQ(e.code(), 500);
  EXPECT_THAT(e.mesg(), StartsWith("git branch: "));
  EXPECT_THAT(ReadFile(Host::ServiceLog()), HasSubstr("handleBranches: git branch: "));
}

TEST(Commits, NewestFirstWithDefaultAndExplicitCount) {
  const std::string head = git(Host::Fw(), {"rev-parse", "--short", "main"});

  auto def = Get("/api/repos/fw/branches/main");
  ASSERT_EQ(def.code(), 200) << def.body;
  ASSERT_EQ(def.data().Size(), 30u);
  EXPECT_EQ(str(def.data()[0], "hash"), head);
  EXPECT_EQ(str(def.data()[0], "msg"), "commit 35");
  EXPECT_EQ(str(def.data()[29], "msg"), "commit 6");
  EXPECT_EQ(str(def.data()[0], "time").size(), 19u);

  auto all = Get("/api/repos/fw/branches/main?count=200");
  ASSERT_EQ(all.code(), 200) << all.body;
  EXPECT_EQ(all.data().Size(), 35u);

  auto one = Get("/api/repos/fw/branches/main?count=1");
  ASSERT_EQ(one.data().Size(), 1u);
  EXPECT_EQ(str(one.data()[0], "hash"), head);
}

TEST(Commits, AnyRevisionThatPassesTheBranchCheck) {
  struct Case {
    std::string rev;
    std::string firstMsg;
  };
  const Case cases[] = {
      {"feature/x", "feature work"},  // slashes reach the wildcard unescaped
      {"feature%2Fx", "feature work"},
      {"v1.0", "commit 1"},
      {"dev", "commit 35"},
      {git(Host::Fw(), {"rev-parse", "main~3"}), "commit 32"},
  };
  for (const auto& c : cases) {
    auto e = Get("/api/repos/fw/branches/" + c.rev + "?count=2");
    ASSERT_EQ(e.code(), 200) << c.rev << ": " << e.body;
    EXPECT_EQ(str(e.data()[0], "msg"), c.firstMsg) << c.rev;
  }
}

TEST(Commits, UnknownRevisionAndCommitlessBranchAnswer400WithGitsText) {
  for (const std::string target : {"/api/repos/fw/branches/nope", "/api/repos/empty/branches/main"}) {
    auto e = Get(target);
    EXPECT_EQ(e.code(), 400) << target;
    EXPECT_THAT(e.mesg(), StartsWith("git log: ")) << target;
  }
  EXPECT_THAT(ReadFile(Host::ServiceLog()), HasSubstr("handleCommits: git log: "));
}

TEST(Commits, CountOutsideItsRangeIsRefusedByTheFramework) {
  for (const std::string count : {"0", "201", "-1", "ten"}) {
    auto e = Get("/api/repos/fw/branches/main?count=" + count);
    EXPECT_EQ(e.code(), 400) << count << ": " << e.body;
    EXPECT_FALSE(e.mesg().empty()) << count;
  }
}

// Names that must be refused before anything is looked up or run: the
// refusal comes with its code and message, and git never sees them.
TEST(Refusals, BadRepositoryAndBranchNamesNeverReachGit) {
  struct Case {
    std::string target;
    int code;
    std::string mesg;
  };
  const Case cases[] = {
      {"/api/repos/..%2Ffw/branches", 404, "仓库不存在"},
      {"/api/repos/%2E%2E/branches", 404, "仓库不存在"},
      {"/api/repos/%2E/branches/main", 404, "仓库不存在"},
      {"/api/repos/fw%2F..%2Ffw/branches/main", 404, "仓库不存在"},
      {"/api/repos/plain/branches", 404, "仓库不存在"},
      {"/api/repos/notes.txt/branches", 404, "仓库不存在"},
      {"/api/repos/missing/branches/main", 404, "仓库不存在"},
      {"/api/repos/fw/branches/-n1", 400, "非法分支名"},
      {"/api/repos/fw/branches/--output=%2Ftmp%2Fx", 400, "非法分支名"},
      {"/api/repos/fw/branches/%2Fetc", 400, "非法分支名"},
      {"/api/repos/fw/branches/main..dev", 400, "非法分支名"},
      {"/api/repos/fw/branches/a..b", 400, "非法分支名"},
      {"/api/repos/fw/branches/feature/..%2F..%2Fx", 400, "非法分支名"},
      {"/api/repos/fw/branches/main...dev", 400, "非法分支名"},
  };
  WaitIdle();
  const std::size_t before = GitRuns();
  ASSERT_GT(before, 0u) << "the git recorder is not in use";
  for (const auto& c : cases) {
    auto e = Get(c.target);
    EXPECT_EQ(e.code(), c.code) << c.target << ": " << e.body;
    EXPECT_EQ(e.mesg(), c.mesg) << c.target;
  }
  EXPECT_EQ(GitRuns(), before) << ReadFile(Host::GitCalls());
}

TEST(Refusals, MissingArgumentsAreTheFrameworks) {
  // The rest wildcard may be empty; the branch is then missing.
  auto e = Get("/api/repos/fw/branches/");
  EXPECT_EQ(e.code(), 400) << e.body;
  EXPECT_THAT(e.mesg(), HasSubstr("branch"));
}

}  // namespace
}  // namespace handlertest
