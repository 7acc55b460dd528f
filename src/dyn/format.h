// Printf-style templates shared by every message, log line and reply:
// %s %d %v %T %c %x %X %q %%, flags "-+ 0#", width and precision, and explicit
// argument positions such as %[2]v. Misuse is rendered in place, never thrown:
// "%!d(string=abc)", "%!v(MISSING)", "%!(EXTRA int=1)", "%!z(int=1)".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "dyn/value.h"

namespace dyn {

struct FormatOptions {
  // Writes integers of %d and %v, and the integer part of floating-point
  // numbers of %v, with a comma every three digits (1,000 and 1,234.5), as
  // localized messages do.
  bool groupDigits = false;
};

std::string Format(std::string_view tmpl, std::span<const Value> args, const FormatOptions& opts = {});

template <class... A>
std::string Sprintf(std::string_view tmpl, const A&... args) {
  const Value values[] = {Value(), Value(args)...};
  return Format(tmpl, std::span<const Value>(values + 1, sizeof...(A)));
}

// Appends the decimal digits of v, grouped by commas when asked.
void AppendInt(std::string& out, std::int64_t v, bool group = false);

}  // namespace dyn
