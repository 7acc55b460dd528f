// Schedules driven by a clock the test sets: a time that comes queues one
// task, missed times while down run once, only_if_changed skips a head
// already built. No test waits for a real minute.
#include "internal/trigger/scheduler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>

#include "fixture.h"

namespace triggertest {
namespace {

using vornake::trigger::Scheduler;
using vornake::trigger::ScheduleRule;

std::time_t at(const char* text) {
  std::tm t{};
  strptime(text, "%Y-%m-%d %H:%M", &t);
  return timegm(&t);
}

class Schedules : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  std::atomic<std::time_t> now{at("2026-03-01 01:00")};
  std::unique_ptr<Scheduler> start(Site& site, std::vector<ScheduleRule> rules) {
    auto s = std::make_unique<Scheduler>(site.DB(), site.Manager(), site.Repos().string(), std::move(rules),
                                         [this] { return now.load(); });
    s->Start();
    return s;
  }
};

TEST_F(Schedules, ATimeThatComesQueuesOneTaskOfTheHead) {
  Site site;
  const std::string head = git(site.Clone(), {"rev-parse", "HEAD"});
  auto s = start(site, {{"fw", "main", "0 2 * * *", "nightly", false}});
  EXPECT_TRUE(site.Tasks().empty());  // first met: runs at its next time
  EXPECT_EQ(s->RunDue(at("2026-03-01 01:59")), 0);
  EXPECT_EQ(s->RunDue(at("2026-03-01 02:00")), 1);
  EXPECT_EQ(s->RunDue(at("2026-03-01 02:30")), 0);
  auto tasks = site.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Str("trigger"), "schedule");
  EXPECT_EQ(tasks[0].Str("args"), "nightly");
  EXPECT_EQ(tasks[0].Str("memo"), "schedule 0 2 * * *");
  EXPECT_TRUE(Names(tasks[0].Str("commit_hash"), head));
  ASSERT_TRUE(Site::WaitFor([&] { return site.Tasks("status='success'").size() == 1; }));
  // Without only_if_changed the same head is built again the next night.
  EXPECT_EQ(s->RunDue(at("2026-03-02 02:00")), 1);
}

TEST_F(Schedules, OnlyIfChangedSkipsABuiltHeadAndAMissingBranchSkips) {
  Site site;
  auto s =
      start(site, {{"fw", "main", "0 2 * * *", "nightly", true}, {"fw", "gone", "0 2 * * *", "", false}});
  EXPECT_EQ(s->RunDue(at("2026-03-01 02:00")), 1);
  ASSERT_TRUE(Site::WaitFor([&] { return site.Tasks("status='success'").size() == 1; }));
  EXPECT_EQ(s->RunDue(at("2026-03-02 02:00")), 0);
  const std::string moved = site.Push("main");
  EXPECT_EQ(s->RunDue(at("2026-03-03 02:00")), 1);
  EXPECT_TRUE(Names(site.Tasks().back().Str("commit_hash"), moved));
  EXPECT_EQ(site.Tasks("branch='gone'").size(), 0u);
}

TEST_F(Schedules, MissedTimesWhileDownRunOnceAtStart) {
  Site site;
  const std::vector<ScheduleRule> rules = {{"fw", "main", "*/10 * * * *", "", false}};
  { auto s = start(site, rules); }
  // Three days later: hundreds of missed times, one run.
  now = at("2026-03-04 01:00");
  {
    auto s = start(site, rules);
    EXPECT_EQ(site.Tasks().size(), 1u);
    EXPECT_EQ(s->RunDue(now), 0);
  }
  { auto s = start(site, rules); }
  EXPECT_EQ(site.Tasks().size(), 1u);  // nothing missed since
}

}  // namespace
}  // namespace triggertest
