/*
 * Checks how LogItem::Flush renders one item: a "- " line with a timestamp in the process's local
 * zone, the cleaned message, then any callstack attribute. ScopedZone switches TZ for one case,
 * and wallClock builds the instant whose local reading is the same in each zone, so every case
 * expects one stamp.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qel/item.h"

namespace {

using std::chrono::system_clock;

// Runs the body with the process's time zone set to `tz`.
class ScopedZone {
 public:
  // tzset makes the C library reread TZ; without it later local-time conversions would keep the
  // old zone.
  explicit ScopedZone(const char* tz) {
    // hadOld_ records whether TZ was set at all, so the destructor unsets it rather than leaving
    // an empty value.
    if (const char* old = std::getenv("TZ")) saved_ = old, hadOld_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (hadOld_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string saved_;
  bool hadOld_ = false;
};

// 2024-05-17 13:42:05.123 on the wall clock of a zone `east` seconds east of UTC.
system_clock::time_point wallClock(long east) {
  tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 17;
  t.tm_hour = 13;
  t.tm_min = 42;
  t.tm_sec = 5;
  // timegm reads the fields as UTC; subtracting east gives the instant at which that zone's clock
  // shows them, e.g. east 28800 yields 05:42:05 UTC, which reads 13:42:05 eight hours east.
  return system_clock::from_time_t(::timegm(&t) - east) + std::chrono::milliseconds(123);
}

std::string flushed(const qel::LogItem& item) {
  std::string out;
  const auto err = item.Flush([&](std::string_view piece) {
    out.append(piece);
    return dyn::Error();
  });
  EXPECT_TRUE(err.Empty());
  return out;
}

TEST(LogItemTest, TimeStampLayoutInEveryZone) {
  struct Case {
    const char* tz;
    long east;
    const char* stamp;
  };
  // In POSIX TZ strings the sign is inverted, so CST-8 is eight hours east; UTC prints as Z, other
  // zones as signed hours and minutes.
  const Case cases[] = {
      {"CST-8", 8 * 3600, "20240517_134205.123+0800"},
      {"UTC0", 0, "20240517_134205.123Z"},
      {"NST+3:30", -(3 * 3600 + 30 * 60), "20240517_134205.123-0330"},
      {"NPT-5:45", 5 * 3600 + 45 * 60, "20240517_134205.123+0545"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.tz);
    const qel::LogItem item{wallClock(c.east), {}, "abc"};
    EXPECT_EQ(flushed(item), std::string("- ") + c.stamp + ": abc\n") << c.tz;
  }
}

TEST(LogItemTest, MessageIsCleanedIntoLines) {
  struct Case {
    std::string mesg;
    std::string body;  // what follows "- <stamp>: "
  };
  // Trailing blanks, tabs and line breaks are cut while leading ones stay; more than one line
  // switches to a "|" block with two-space indents, where CR, CRLF and LF each end a line.
  const Case cases[] = {
      {"abc", "abc\n"},
      {"", "\n"},
      {"trailing line feed\n", "trailing line feed\n"},
      {"trailing white  \t\r\n\n", "trailing white\n"},
      {"  leading kept", "  leading kept\n"},
      {"two\nlines", "|\n  two\n  lines\n"},
      {"crlf\r\nlines\rand cr", "|\n  crlf\n  lines\n  and cr\n"},
      {"empty\n\nmiddle", "|\n  empty\n  \n  middle\n"},
      {"tab\there", "tab here\n"},
      {"bell\a esc\x1b[31m nul", std::string("bell esc[31m nul\n")},
      {"vt\vff\f", "vt ff \n"},  // only blanks, tabs, CR and LF are trimmed
      {"\xe4\xb8\xad\xe6\x96\x87 kept", "\xe4\xb8\xad\xe6\x96\x87 kept\n"},
      {"nbsp\xc2\xa0"
       "blank",
       "nbsp blank\n"},
      {"bidi\xe2\x80\xae"
       "dropped",
       "bididropped\n"},
      {"nel\xc2\x85"
       "is space",
       "nel is space\n"},
      {"bad\xff"
       "byte",
       "bad\xef\xbf\xbd"
       "byte\n"},
  };
  ScopedZone zone("UTC0");
  const std::string head = "- 20240517_134205.123Z: ";
  for (const auto& c : cases) {
    const qel::LogItem item{wallClock(0), {}, c.mesg};
    EXPECT_EQ(flushed(item), head + c.body) << testing::PrintToString(c.mesg);
  }
}

TEST(LogItemTest, CallstackFollowsTheMessage) {
  ScopedZone zone("UTC0");
  qel::LogItem item{wallClock(0), {}, "one\ntwo"};
  item.Attr["callstack"] = dyn::List{"(a.cpp:1) f", "(b.cpp:2) g"};
  EXPECT_EQ(flushed(item),
            "- 20240517_134205.123Z: |\n  one\n  two\n"
            "  callstack:\n  - (a.cpp:1) f\n  - (b.cpp:2) g\n");

  // The item is reused; an empty callstack still prints its header line.
  item.Attr["callstack"] = dyn::List{};
  item.Mesg = "x";
  EXPECT_EQ(flushed(item), "- 20240517_134205.123Z: x\n  callstack:\n");
}

TEST(LogItemTest, FirstFailedWriteEndsTheFlush) {
  const qel::LogItem item{system_clock::now(), {}, "a\nb"};
  // The two-line message takes at least four writes, so each position fails once; writes equal to
  // failAt shows nothing is written after the first error.
  for (int failAt = 1; failAt <= 4; ++failAt) {
    int writes = 0;
    const auto err = item.Flush(
        [&](std::string_view) { return ++writes == failAt ? dyn::Error("disk full") : dyn::Error(); });
    ASSERT_FALSE(err.Empty()) << failAt;
    EXPECT_EQ(err.Message(), "disk full");
    EXPECT_EQ(writes, failAt);
  }
}

}  // namespace
