// Five-field cron texts: minute, hour, day of month, month, day of week.
// A field is "*" or a comma-separated list of values and ranges ("a-b"),
// each optionally stepped ("*/15", "1-30/2"); months and weekdays also take
// their English three-letter names (jan..dec, sun..sat, any case) and a
// weekday 7 means Sunday. As in the classic cron, when both the day of the
// month and the day of the week are restricted, a day matching either is
// taken.
#pragma once

#include <bitset>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vornake::trigger {

class Cron {
 public:
  // The parsed text, or the reason it is refused.
  static std::optional<Cron> Parse(std::string_view text, std::string* error = nullptr);

  // The first time after `after` (a whole minute, local time) the text
  // names; none when it names none in the next five years (such as "0 0 30
  // 2 *").
  std::optional<std::time_t> Next(std::time_t after) const;

 private:
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1..31
  std::bitset<13> months_;   // 1..12
  std::bitset<7> weekdays_;  // 0 (Sunday)..6
  bool anyDay_ = false, anyWeekday_ = false;

  bool dayMatches(const std::tm& t) const;
};

}  // namespace vornake::trigger
