/*
 * Turns a five-field cron text into one bitset per field, then walks local time forward to find
 * the next matching minute. Parse splits the text on spaces and tabs. It hands each field to
 * parseField with its range and optional name table, then copies the resulting flags into the
 * Cron's bitsets; number reads the single values for parseField. Next tests month, day, hour and
 * minute in that order. Each failing test jumps to the start of the next unit and lets mktime
 * normalise the overflow, while dayMatches combines the day of month with the day of week.
 */
#include "internal/trigger/cron.h"

#include <array>
#include <vector>

#include "sys/text.h"

namespace vornake::trigger {

namespace {

// Index i of a name stands for the field's low value plus i, so "jan" is 1 and "dec" is 12.
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
// With a low of 0, "sun" is 0 and "sat" is 6; only the number 7 reaches index 7.
constexpr std::array<std::string_view, 7> kWeekdays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct Field {
  int low, high;
  const std::string_view* names;  // names[0] is worth `low`
  std::size_t nameCount;
};

// Reads one value: a three-letter name matched in any case against the field's table, else one or
// two decimal digits, so "007" and "100" are refused. The range itself is checked by the caller.
std::optional<int> number(std::string_view text, const Field& f) {
  if (text.empty()) return std::nullopt;
  if (f.names != nullptr && text.size() == 3) {
    const std::string lower = sys::AsciiLower(text);
    for (std::size_t i = 0; i < f.nameCount; ++i) {
      if (f.names[i] == lower) return f.low + static_cast<int>(i);
    }
  }
  if (text.size() > 2) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Sets the bits the field names; false on anything malformed or out of range.
bool parseField(std::string_view text, const Field& f, std::vector<bool>& bits) {
  // Sized high+1 so that a value indexes its own flag; the weekday field gets eight flags, 0 to 7.
  bits.assign(static_cast<std::size_t>(f.high + 1), false);
  if (text.empty()) return false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // A trailing comma, as in "1,2,", leaves an empty remainder and is refused rather than
    // ignored.
    if (comma != std::string_view::npos && text.empty()) return false;
    int step = 1;
    if (const auto slash = part.find('/'); slash != std::string_view::npos) {
      const auto s = number(part.substr(slash + 1), Field{0, 99, nullptr, 0});
      if (!s || *s < 1) return false;
      step = *s;
      part = part.substr(0, slash);
    }
    int from = f.low, to = f.high;
    if (part != "*") {
      const auto dash = part.find('-');
      const auto a = number(part.substr(0, dash), f);
      if (!a) return false;
      from = to = *a;
      if (dash != std::string_view::npos) {
        const auto b = number(part.substr(dash + 1), f);
        if (!b) return false;
        to = *b;
      } else if (step != 1) {
        to = f.high;  // "5/10" steps from 5 to the end
      }
    }
    if (from < f.low || to > f.high || from > to) return false;
    for (int v = from; v <= to; v += step) bits[static_cast<std::size_t>(v)] = true;
  }
  return true;
}

template <std::size_t N>
void copy(const std::vector<bool>& from, std::bitset<N>& to, int shift = 0) {
  for (std::size_t i = 0; i < from.size(); ++i) {
    // Under the modulo, index 7 of the eight weekday flags lands on bit 0.
    if (from[i]) to.set((i + static_cast<std::size_t>(shift)) % N);
  }
}

}  // namespace

std::optional<Cron> Cron::Parse(std::string_view text, std::string* error) {
  const auto fail = [&](std::string why) -> std::optional<Cron> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  std::vector<std::string_view> fields;
  // Runs of spaces and tabs count as one separator, and leading or trailing blanks are ignored.
  for (std::size_t i = 0; i < text.size();) {
    const auto start = text.find_first_not_of(" \t", i);
    if (start == std::string_view::npos) break;
    auto end = text.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(start, end - start));
    i = end;
  }
  if (fields.size() != 5) return fail("want five fields (minute hour day month weekday)");
  static const Field specs[5] = {
      {0, 59, nullptr, 0},
      {0, 23, nullptr, 0},
      {1, 31, nullptr, 0},
      {1, 12, kMonths.data(), kMonths.size()},
      {0, 7, kWeekdays.data(), kWeekdays.size()},
  };
  static const char* names[5] = {"minute", "hour", "day of month", "month", "day of week"};
  Cron c;
  std::vector<bool> bits;
  for (std::size_t i = 0; i < 5; ++i) {
    if (!parseField(fields[i], specs[i], bits)) return fail(std::string("bad ") + names[i] + " field");
    switch (i) {
      case 0:
        copy(bits, c.minutes_);
        break;
      case 1:
        copy(bits, c.hours_);
        break;
      case 2:
        copy(bits, c.days_);
        break;
      case 3:
        copy(bits, c.months_);
        break;
      default:
        copy(bits, c.weekdays_);
        break;  // 7 wraps to 0, Sunday
    }
  }
  c.anyDay_ = fields[2].starts_with('*');
  c.anyWeekday_ = fields[4].starts_with('*');
  return c;
}

bool Cron::dayMatches(const std::tm& t) const {
  const bool day = days_.test(static_cast<std::size_t>(t.tm_mday));
  const bool weekday = weekdays_.test(static_cast<std::size_t>(t.tm_wday));
  // An unrestricted field has every flag set, so here the other field alone decides. With both
  // restricted, "0 0 13 * fri" fires on every 13th and on every Friday.
  if (anyDay_ || anyWeekday_) return day && weekday;
  return day || weekday;
}

std::optional<std::time_t> Cron::Next(std::time_t after) const {
  std::tm t{};
  // The walk starts at the whole minute after `after`; tm_isdst = -1 lets mktime pick daylight
  // saving for each result.
  localtime_r(&after, &t);
  t.tm_sec = 0;
  ++t.tm_min;
  t.tm_isdst = -1;
  std::time_t at = std::mktime(&t);
  // About five years of seconds (5 × 366 days); a text matching nothing by then yields none.
  const std::time_t limit = after + 5LL * 366 * 24 * 3600;
  // Each step moves to the start of the next month, day, hour or minute
  // that could match; five years hold fewer than 100,000 such steps.
  for (int steps = 0; steps < 200'000 && at != -1 && at <= limit; ++steps) {
    localtime_r(&at, &t);
    // tm_mon counts from 0 and the bits from 1; setting tm_mon to 12 is normalised by mktime into
    // January of the next year.
    if (!months_.test(static_cast<std::size_t>(t.tm_mon + 1))) {
      t.tm_mon += 1;
      t.tm_mday = 1;
      t.tm_hour = t.tm_min = 0;
    } else if (!dayMatches(t)) {
      t.tm_mday += 1;
      t.tm_hour = t.tm_min = 0;
    } else if (!hours_.test(static_cast<std::size_t>(t.tm_hour))) {
      t.tm_hour += 1;
      t.tm_min = 0;
    } else if (!minutes_.test(static_cast<std::size_t>(t.tm_min))) {
      t.tm_min += 1;
    } else if (at > after) {
      return at;
    } else {
      // A matching minute not later than `after` is stepped past, so the result is strictly later.
      t.tm_min += 1;
    }
    t.tm_sec = 0;
    t.tm_isdst = -1;
    const std::time_t next = std::mktime(&t);
    // A clock turned back (daylight saving ends) must not hold the walk.
    at = next > at ? next : at + 60;
  }
  return std::nullopt;
}

}  // namespace vornake::trigger
