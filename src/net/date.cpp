/*
 * Formats and parses HTTP dates in UTC. Parsing tries each of the three layouts in turn with a
 * Scanner that walks the text field by field; any mismatch clears its ok flag, after which every
 * step does nothing, and a layout succeeds only if ok stays set and the whole text is consumed.
 * Formatting fills a fixed template by calendar arithmetic for years 0 to 9999 and falls back to
 * gmtime_r outside them.
 */
#include "net/date.h"

#include <ctime>
#include <string_view>

namespace net {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text being parsed; every step fails softly.
struct Scanner {
  std::string_view s;
  bool ok = true;

  void lit(std::string_view want) {
    if (ok && s.substr(0, want.size()) == want) {
      s.remove_prefix(want.size());
    } else {
      ok = false;
    }
  }
  int num(std::size_t digits, bool spacePadded = false) {
    // A failed scanner or too little text yields 0 and leaves ok false; with spacePadded a leading
    // space stands for a zero digit, so " 2" reads as 2.
    if (!ok || s.size() < digits) return ok = false, 0;
    int v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      char c = s[i];
      if (spacePadded && i == 0 && c == ' ') continue;
      if (c < '0' || c > '9') return ok = false, 0;
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(digits);
    return v;
  }
  // "hh:mm:ss"
  void clock(int& h, int& m, int& sec) {
    h = num(2);
    lit(":");
    m = num(2);
    lit(":");
    sec = num(2);
  }
  // Returns the index of the first name that prefixes the text, so a month's index is 0-based as
  // std::tm expects.
  int oneOf(const char* const* names, int count) {
    for (int i = 0; ok && i < count; ++i) {
      std::string_view n(names[i]);
      if (s.substr(0, n.size()) == n) {
        s.remove_prefix(n.size());
        return i;
      }
    }
    ok = false;
    return 0;
  }
};

std::optional<Time> toTime(int year, int month, int day, int h, int m, int sec) {
  // timegm reads the fields as UTC, so no local time zone enters the result.
  if (month < 0 || month > 11 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The three forms of a date HTTP accepts, as layouts: "a"/"A" the short/long
// weekday, "b" the month, "d" the day, "e" the day padded with a space,
// "Y"/"y" the year in four/two digits, "H" hh:mm:ss; any other character
// stands for itself.
constexpr std::string_view kLayouts[] = {
    "a, d b Y H GMT",  // Mon, 02 Jan 2006 15:04:05 GMT
    "A, d-b-y H GMT",  // Monday, 02-Jan-06 15:04:05 GMT
    "a b e H Y",       // Mon Jan  2 15:04:05 2006
};

std::optional<Time> parseLayout(std::string_view s, std::string_view layout) {
  Scanner sc{s};
  int year = 0, mon = 0, day = 0, h = 0, m = 0, sec = 0;
  for (const char& f : layout) {
    switch (f) {
      case 'a':
        sc.oneOf(kDays, 7);
        break;
      case 'A':
        sc.oneOf(kLongDays, 7);
        break;
      case 'b':
        mon = sc.oneOf(kMonths, 12);
        break;
      case 'd':
        day = sc.num(2);
        break;
      case 'e':
        day = sc.num(2, true);
        break;
      case 'Y':
        year = sc.num(4);
        break;
      case 'y':
        year = sc.num(2);
        // Two-digit years below 69 fall in the 2000s and the others in the 1900s: "06" gives 2006,
        // "94" gives 1994.
        year += year < 69 ? 2000 : 1900;
        break;
      case 'H':
        sc.clock(h, m, sec);
        break;
      default:
        sc.lit(std::string_view(&f, 1));
    }
  }
  // Trailing text makes the layout fail, so "Mon, 02 Jan 2006 15:04:05 GMTx" matches none of the
  // three.
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  return toTime(year, mon, day, h, m, sec);
}

}  // namespace

std::string FormatHTTPDate(Time t) {
  // Calendar arithmetic rather than gmtime_r and snprintf: those take the
  // time-zone lock and the locale on every call, and every file answer
  // formats a date.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // floor rather than a cast, so times before the epoch round down to the right day and second.
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(days);
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    std::time_t raw = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&raw, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
  }
  const std::chrono::hh_mm_ss hms(secs - days);
  // c_encoding counts from Sunday as 0, matching the order of kDays.
  const unsigned weekday = std::chrono::weekday(days).c_encoding();
  // Fixed offsets in this template: weekday at 0, day at 5, month at 8, year at 12, and the
  // clock's pairs at 17, 20 and 23.
  std::string out = "Sun, 00 Jan 0000 00:00:00 GMT";
  const auto two = [&](std::size_t at, unsigned v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  out.replace(0, 3, kDays[weekday], 3);
  two(5, static_cast<unsigned>(ymd.day()));
  out.replace(8, 3, kMonths[static_cast<unsigned>(ymd.month()) - 1], 3);
  // The year goes in as two pairs of digits: 2006 is written as 20 and then 06.
  two(12, static_cast<unsigned>(year / 100));
  two(14, static_cast<unsigned>(year % 100));
  two(17, static_cast<unsigned>(hms.hours().count()));
  two(20, static_cast<unsigned>(hms.minutes().count()));
  two(23, static_cast<unsigned>(hms.seconds().count()));
  return out;
}

std::optional<Time> ParseHTTPDate(std::string_view s) {
  for (const std::string_view layout : kLayouts) {
    if (auto t = parseLayout(s, layout)) return t;
  }
  return std::nullopt;
}

}  // namespace net
