// Cron texts: Parse never crashes, and a text it accepts gives a next time
// that is later than the start, names a whole minute and is found again
// from just before it.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "internal/trigger/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t len) {
  static const bool utc = [] {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    return true;
  }();
  (void)utc;
  const auto cron = vornake::trigger::Cron::Parse(std::string_view(reinterpret_cast<const char*>(data), len));
  if (!cron) return 0;
  const std::time_t start = 1'767'225'600;  // 2026-01-01 00:00 UTC
  const auto next = cron->Next(start);
  if (!next) return 0;
  if (*next <= start || *next % 60 != 0) std::abort();
  const auto again = cron->Next(*next - 60);
  if (!again || *again != *next) std::abort();
  return 0;
}
