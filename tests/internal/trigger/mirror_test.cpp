// Mirrors of a "remote" that is a local repository served over file://:
// clone, fetch, a new commit building through the push watcher, a deleted
// branch pruned; a hanging remote cut off by the git time limit, with one
// log line per failure streak.
#include "internal/trigger/mirror.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fixture.h"
#include "internal/gitutil/gitutil.h"
#include "internal/trigger/heads.h"
#include "internal/trigger/watcher.h"

namespace triggertest {
namespace {

using vornake::trigger::Mirrors;

std::size_t countLines(const fs::path& file, const std::string& text) {
  const std::string all = testsupport::ReadFile(file);
  std::size_t n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

TEST(Mirror, ClonesFetchesBuildsAndPrunes) {
  Site site;
  site.Push("dev");
  const std::string url = "file://" + site.Fw().string();
  vornake::trigger::Watcher watcher(site.DB(), site.Manager(), site.Repos().string(),
                                    {{"fw-mirror", "main dev", ""}});
  watcher.Start();
  Mirrors mirrors(site.Repos().string(), {{"fw-mirror", url, std::chrono::minutes(1)}},
                  std::chrono::seconds(30), [&](const std::string& repo) { watcher.Check(repo); });
  const fs::path mirror = site.Repos() / "fw-mirror";

  EXPECT_EQ(mirrors.Find("fw-mirror")->lastFetch, "");
  ASSERT_TRUE(mirrors.Update("fw-mirror"));
  EXPECT_TRUE(vornake::gitutil::IsRepo(mirror.string()));
  EXPECT_EQ(git(mirror, {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(vornake::trigger::ReadHeads(mirror.string()), vornake::trigger::ReadHeads(site.Fw().string()));
  const auto state = mirrors.Find("fw-mirror");
  EXPECT_EQ(state->url, url);
  EXPECT_EQ(state->lastFetch.size(), 19u);
  EXPECT_EQ(state->fetchError, "");
  EXPECT_TRUE(site.Tasks().empty());  // a new mirror's heads are remembered, not built
  EXPECT_FALSE(mirrors.Find("fw"));

  // A new commit upstream: the fetch moves main, and the build runs from a
  // worktree of the bare mirror.
  const std::string hash = site.Push("main", "upstream work");
  ASSERT_TRUE(mirrors.Update("fw-mirror"));
  ASSERT_TRUE(Site::WaitFor([&] { return site.Tasks("repo='fw-mirror' AND status='success'").size() == 1; }))
      << testsupport::ReadFile(site.ServiceLog());
  EXPECT_TRUE(Names(site.Tasks()[0].Str("commit_hash"), hash));

  git(site.Fw(), {"branch", "-D", "dev"});
  ASSERT_TRUE(mirrors.Update("fw-mirror"));
  EXPECT_FALSE(vornake::trigger::ReadHeads(mirror.string()).contains("dev"));
}

// A mirror named like a repository the service did not make never fetches
// into it: that fetch would prune what its owner keeps there.
TEST(Mirror, ARepositoryThatIsNoMirrorIsLeftAlone) {
  Site site;
  const fs::path other = site.Root() / "other.git";
  git(site.Root(), {"init", "-q", "--bare", other.string()});
  const auto before = vornake::trigger::ReadHeads(site.Fw().string());
  Mirrors mirrors(site.Repos().string(), {{"fw", "file://" + other.string(), std::chrono::minutes(1)}},
                  std::chrono::seconds(30));
  EXPECT_FALSE(mirrors.Update("fw"));
  EXPECT_THAT(mirrors.Find("fw")->fetchError, ::testing::HasSubstr("no mirror"));
  EXPECT_EQ(vornake::trigger::ReadHeads(site.Fw().string()), before);
}

TEST(Mirror, AHangingRemoteIsCutOffAndLoggedOncePerStreak) {
  Site site;
  // ssh that never answers; the mirror's git adds BatchMode to it.
  testsupport::WriteFile(site.Root() / "hang-ssh", "#!/bin/sh\nexec sleep 600\n", fs::perms(0755));
  ::setenv("GIT_SSH_COMMAND", (site.Root() / "hang-ssh").c_str(), 1);
  Mirrors mirrors(site.Repos().string(),
                  {{"hang", "ssh://git@example.invalid/team/fw.git", std::chrono::minutes(1)}},
                  std::chrono::seconds(1));
  EXPECT_FALSE(mirrors.Update("hang"));
  EXPECT_FALSE(mirrors.Update("hang"));
  ::unsetenv("GIT_SSH_COMMAND");
  const auto state = mirrors.Find("hang");
  EXPECT_THAT(state->fetchError, ::testing::HasSubstr("timed out"));
  EXPECT_EQ(state->lastFetch, "");
  EXPECT_FALSE(fs::exists(site.Repos() / "hang"));
  EXPECT_EQ(countLines(site.ServiceLog(), "mirror hang: "), 1u);

  // A remote that refuses at once: the same streak goes on, unlogged.
  EXPECT_FALSE(mirrors.Update("hang"));
  EXPECT_EQ(countLines(site.ServiceLog(), "mirror hang: "), 1u);
}

TEST(Mirror, AStreakEndsWithOneLineAndStartsAgainWithOne) {
  Site site;
  const fs::path upstream = site.Root() / "upstream.git";
  Mirrors mirrors(site.Repos().string(), {{"m", "file://" + upstream.string(), std::chrono::minutes(1)}},
                  std::chrono::seconds(30));
  EXPECT_FALSE(mirrors.Update("m"));  // no such remote yet
  EXPECT_NE(mirrors.Find("m")->fetchError, "");
  git(site.Root(), {"clone", "-q", "--bare", site.Fw().string(), upstream.string()});
  EXPECT_TRUE(mirrors.Update("m"));
  EXPECT_EQ(mirrors.Find("m")->fetchError, "");
  fs::remove_all(upstream);
  EXPECT_FALSE(mirrors.Update("m"));
  EXPECT_FALSE(mirrors.Update("m"));
  EXPECT_EQ(countLines(site.ServiceLog(), "mirror m: fetching works again"), 1u);
  EXPECT_EQ(countLines(site.ServiceLog(), "mirror m: git "), 2u);
}

}  // namespace
}  // namespace triggertest
