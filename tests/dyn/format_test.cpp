/*
 * Checks dyn::Format against tables of template, arguments and expected text. They cover verbs
 * with flags, widths and explicit argument indexes, misuse written into the output in place of an
 * error, and optional digit grouping.
 */
#include <gtest/gtest.h>

#include <climits>

#include "dyn/format.h"

namespace {

using dyn::Value;

struct Case {
  const char* tmpl;
  std::vector<Value> args;
  const char* want;
};

TEST(Format, Verbs) {
  // %[1]d uses one argument twice, and %x on a string writes the hex of its bytes ("hi" becomes
  // 6869). %c writes the UTF-8 bytes of the code point, and zero padding goes after the sign, so
  // -42 at width 5 becomes -0042.
  const Case cases[] = {
      {"plain", {}, "plain"},
      {"%s=%d", {"n", 42}, "n=42"},
      {"%v %v %v %v", {true, 1.5, "x", Value()}, "true 1.5 x <nil>"},
      {"%T %T %T %T", {"s", 1, Value::OfInt64(1), false}, "string int int64 bool"},
      {"%[2]s %[1]s", {"a", "b"}, "b a"},
      {"%[1]d-%[1]d", {7}, "7-7"},
      {"00-%s-%02x", {"t", static_cast<std::uint8_t>(1)}, "00-t-01"},
      {"%x %X %x", {255, 255, "hi"}, "ff FF 6869"},
      {"%c", {0x4E2D}, "\xE4\xB8\xAD"},
      {"%5d|%-5d|%05d", {-42, 42, -42}, "  -42|42   |-0042"},
      {"100%%", {}, "100%"},
      {"%d", {INT64_MIN}, "-9223372036854775808"},
      {"%v", {dyn::Error("boom")}, "boom"},
      {"%v", {dyn::List{1, "a"}}, "[1 a]"},
      {"%v", {dyn::Map{{"b", 2}, {"a", 1}}}, "map[a:1 b:2]"},
      {"%v", {dyn::Opaque{"main.T", "{x}"}}, "{x}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dyn::Format(c.tmpl, c.args), c.want) << c.tmpl;
}

TEST(Format, MisuseIsRenderedInPlace) {
  // A wrong type, too few or too many arguments, an index past the end, a trailing % and an
  // unknown verb each leave a %! marker in the text, naming the verb and the offending argument.
  const Case cases[] = {
      {"%d", {"abc"}, "%!d(string=abc)"}, {"%s", {5}, "%!s(int=5)"},
      {"%d %d", {1}, "1 %!d(MISSING)"},   {"%d", {1, "x"}, "1%!(EXTRA string=x)"},
      {"%[3]d", {1}, "%!d(BADINDEX)"},    {"tail %", {}, "tail %!(NOVERB)"},
      {"%z", {1}, "%!z(int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(dyn::Format(c.tmpl, c.args), c.want) << c.tmpl;
}

TEST(Format, DigitGrouping) {
  struct Row {
    const char* tmpl;
    std::vector<Value> args;
    const char* grouped;
    const char* plain;
  } rows[] = {
      {"%d %v %d %s", {1000, -1234567, 12, "1000"}, "1,000 -1,234,567 12 1000", "1000 -1234567 12 1000"},
      // Only the integer part of a floating-point number is grouped; the
      // exponent form has a single digit before its point.
      {"%v %v %v %v %v",
       {1234567.25, -1000.5, 999.5, 0.00012345, 1e21},
       "1,234,567.25 -1,000.5 999.5 0.00012345 1e+21",
       "1234567.25 -1000.5 999.5 0.00012345 1e+21"},
  };
  for (const auto& r : rows) {
    // Grouping touches only numbers: the string "1000" stays as it is, and 12, too short for a
    // comma, is unchanged.
    EXPECT_EQ(dyn::Format(r.tmpl, r.args, {.groupDigits = true}), r.grouped) << r.tmpl;
    EXPECT_EQ(dyn::Format(r.tmpl, r.args), r.plain) << r.tmpl;
  }
}

}  // namespace
