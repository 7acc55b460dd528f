// The cron parser: what it accepts and refuses, and the next time it names,
// in a fixed time zone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "internal/trigger/cron.h"

namespace {

using vornake::trigger::Cron;

// "YYYY-MM-DD HH:MM" in UTC.
std::time_t at(const char* text) {
  std::tm t{};
  strptime(text, "%Y-%m-%d %H:%M", &t);
  return timegm(&t);
}

std::string show(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %a", &tm);
  return buf;
}

class CronTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(CronTest, NextTimes) {
  struct Case {
    const char* cron;
    const char* after;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {"0 2 * * *", "2026-03-01 01:59", "2026-03-01 02:00 Sun"},
      {"0 2 * * *", "2026-03-01 02:00", "2026-03-02 02:00 Mon"},  // strictly after
      {"*/15 * * * *", "2026-03-01 10:07", "2026-03-01 10:15 Sun"},
      {"5/20 * * * *", "2026-03-01 10:26", "2026-03-01 10:45 Sun"},
      {"0 0 1 * *", "2026-12-15 00:00", "2027-01-01 00:00 Fri"},
      {"30 8 * * mon-fri", "2026-03-06 09:00", "2026-03-09 08:30 Mon"},
      {"0 12 * * 7", "2026-03-02 00:00", "2026-03-08 12:00 Sun"},  // 7 is Sunday
      {"0 12 * * SUN", "2026-03-02 00:00", "2026-03-08 12:00 Sun"},
      {"0 0 29 feb *", "2026-03-01 00:00", "2028-02-29 00:00 Tue"},
      {"0 0 30 2 *", "2026-03-01 00:00", ""},  // never
      // Day of month and day of week both restricted: either one.
      {"0 0 13 * fri", "2026-03-01 00:00", "2026-03-06 00:00 Fri"},
      {"0 0 13 * fri", "2026-03-07 00:00", "2026-03-13 00:00 Fri"},
      {"0 0 1,15 * *", "2026-03-02 00:00", "2026-03-15 00:00 Sun"},
      {"59 23 31 dec *", "2026-01-01 00:00", "2026-12-31 23:59 Thu"},
      {"0-10/5 1-2 * jan-mar *", "2026-01-01 01:11", "2026-01-01 02:00 Thu"},
  };
  for (const auto& c : cases) {
    const auto cron = Cron::Parse(c.cron);
    ASSERT_TRUE(cron) << c.cron;
    const auto next = cron->Next(at(c.after));
    EXPECT_EQ(next ? show(*next) : "", c.want) << c.cron << " after " << c.after;
  }
}

TEST_F(CronTest, MalformedTextsAreRefusedWithTheField) {
  struct Case {
    const char* cron;
    const char* why;
  };
  const Case cases[] = {
      {"", "want five fields"},
      {"* * * *", "want five fields"},
      {"* * * * * *", "want five fields"},
      {"60 * * * *", "bad minute field"},
      {"* 24 * * *", "bad hour field"},
      {"* * 0 * *", "bad day of month field"},
      {"* * 32 * *", "bad day of month field"},
      {"* * * 13 *", "bad month field"},
      {"* * * * 8", "bad day of week field"},
      {"*/0 * * * *", "bad minute field"},
      {"5-1 * * * *", "bad minute field"},
      {"1,,2 * * * *", "bad minute field"},
      {"1, * * * *", "bad minute field"},
      {"a * * * *", "bad minute field"},
      {"-1 * * * *", "bad minute field"},
      {"* * * foo *", "bad month field"},
      {"999999999999 * * * *", "bad minute field"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(Cron::Parse(c.cron, &why)) << c.cron;
    EXPECT_TRUE(why.starts_with(c.why)) << c.cron << ": " << why;
  }
}

}  // namespace
