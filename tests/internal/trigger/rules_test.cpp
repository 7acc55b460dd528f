// The start-up check of triggers, schedules and mirrors: every bad value
// gives one line naming its key, and none of them the text of a password.
#include <gtest/gtest.h>

#include "internal/trigger/rules.h"

namespace {

using namespace vornake::trigger;

TEST(Check, GoodRulesPass) {
  Rules r;
  r.push = {{"fw*", "main release/*", "release"}, {"?", "*", ""}};
  r.schedules = {{"fw", "main", "0 2 * * *", "nightly", true},
                 {"fw", "release/1.0", "*/5 * * * 1-5", "", false}};
  r.mirrors = {{"fw", "git@gitlab.example.com:team/fw.git", std::chrono::minutes(1)},
               {"up", "file:///srv/git/up.git", std::chrono::seconds(5)},
               {"gh", "https://token-free.example.com/team/gh.git", std::chrono::hours(1)},
               {"s", "ssh://git@example.com:2222/x.git", std::chrono::seconds(30)}};
  EXPECT_EQ(Check(r), "");
}

TEST(Check, EachBadValueNamesItsKey) {
  struct Case {
    Rules rules;
    std::string want;  // prefix of the line
  };
  const auto mirror = [](std::string name, std::string url) {
    Rules r;
    r.mirrors = {{std::move(name), std::move(url), std::chrono::minutes(1)}};
    return r;
  };
  const auto schedule = [](std::string branch, std::string cron) {
    Rules r;
    r.schedules = {{"fw", std::move(branch), std::move(cron), "", false}};
    return r;
  };
  const auto push = [](std::string repo, std::string branches) {
    Rules r;
    r.push = {{std::move(repo), std::move(branches), ""}};
    return r;
  };
  const auto mirrors = [](std::vector<MirrorRule> list) {
    Rules r;
    r.mirrors = std::move(list);
    return r;
  };
  Rules scheduleRepo;
  scheduleRepo.schedules = {{"a/b", "main", "* * * * *", "", false}};
  const Case cases[] = {
      {push("", "main"), "config: triggers.repo: empty wildcard"},
      {push("fw", "   "), "config: triggers.branches: empty"},
      {push("fw", "main re**"), "config: triggers.branches: \"re**\""},
      {schedule("main", "0 2 * *"), "config: schedules.cron: \"0 2 * *\": want five fields"},
      {schedule("main", "0 0 30 2 *"), "config: schedules.cron: \"0 0 30 2 *\" never comes"},
      {schedule("-x", "* * * * *"), "config: schedules.branch:"},
      {schedule("a/../b", "* * * * *"), "config: schedules.branch:"},
      {scheduleRepo, "config: schedules.repo:"},
      {mirror("a/b", "file:///x"), "config: mirrors.name: \"a/b\""},
      {mirror("..", "file:///x"), "config: mirrors.name: \"..\""},
      {mirror("a..b", "file:///x"), "config: mirrors.name:"},
      {mirror("", "file:///x"), "config: mirrors.name:"},
      {mirror("fw", "not a url"), "config: mirrors.url of fw: not a git URL"},
      {mirror("fw", "-oProxyCommand=x:y"), "config: mirrors.url of fw: not a git URL"},
      {mirror("fw", "ftp://example.com/x"), "config: mirrors.url of fw: not a git URL"},
      {mirror("fw", "https://user:secret@example.com/x.git"), "config: mirrors.url of fw: a password"},
      {mirrors({{"fw", "file:///a", std::chrono::minutes(1)}, {"fw", "file:///b", std::chrono::minutes(1)}}),
       "config: mirrors.name: \"fw\" is given twice"},
      {mirrors({{"fw", "file:///a", std::chrono::milliseconds(10)}}), "config: mirrors.interval of fw"},
  };
  for (const auto& c : cases) {
    const std::string line = Check(c.rules);
    EXPECT_TRUE(line.starts_with(c.want)) << "want " << c.want << "\n got " << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

}  // namespace
