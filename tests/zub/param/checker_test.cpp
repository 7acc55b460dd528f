/*
 * Exercises the value rules from checker.h, each of which gives a description template with its
 * arguments and, for each value, a verdict that either passes, replaces the value or fails with a
 * template and arguments. Verdict and Description reduce both sides to ParametricMessage, so
 * expectations can be built with Msg and compared whole, text and argument kinds included. Shown
 * puts a parameter name in argument slot 1 before formatting. That slot is why every failure
 * template numbers its own arguments from %[2].
 */
#include "zub/param/checker.h"

#include <gtest/gtest.h>

#include "zub/param/messages.h"

namespace zub::param {
namespace {

using testing::Msg;
using testing::Plain;

// A rule's verdict on one value, as (template, arguments); empty text: passed.
template <class T>
ParametricMessage Verdict(const Checker<T>& rule, const T& v) {
  // Only the failure text and its arguments are kept, so a passing or replacing check yields an
  // empty message equal to pass.
  CheckResult<T> r = rule.Check(v);
  return {r.failure, r.args};
}

template <class T>
ParametricMessage Description(const Checker<T>& rule) {
  return {rule.Rule(), rule.RuleArgs()};
}

// An empty template with no arguments, which is what Verdict returns for any check whose failure
// text is empty.
const ParametricMessage pass;

// A failure as the client reads it, once the parameter name is put in front.
std::string Shown(const ParametricMessage& failure) {
  // The name takes slot 1, so a failure "value (%[2]v) less than min (%[3]v)" with arguments "a",
  // "b" formats as "value (a) less than min (b)".
  std::vector<dyn::Value> args{"name"};
  args.insert(args.end(), failure.Args.begin(), failure.Args.end());
  return dyn::Format(failure.Text, args);
}

TEST(ValueBetween, BoundsAreInclusive) {
  const auto rule = ValueBetween<Int>(1, 200);
  EXPECT_EQ(Description(rule), Msg("value between %[1]v~%[2]v", Int{1}, Int{200}));
  EXPECT_EQ(Verdict<Int>(rule, 1), pass);
  EXPECT_EQ(Verdict<Int>(rule, 200), pass);
  EXPECT_EQ(Verdict<Int>(rule, 0), Msg("value (%[2]v) less than min (%[3]v)", Int{0}, Int{1}));
  EXPECT_EQ(Verdict<Int>(rule, 201), Msg("value (%[2]v) greater than max (%[3]v)", Int{201}, Int{200}));
  // The failure arguments keep the rule's declared kind, int and not int64, even for the extreme
  // value.
  EXPECT_EQ(Verdict<Int>(rule, INT64_MIN).Args.at(0).TypeName(), "int");

  const auto wide = ValueBetween<Int64>(INT64_MIN, -1);
  EXPECT_EQ(Verdict<Int64>(wide, INT64_MIN), pass);
  EXPECT_EQ(Verdict<Int64>(wide, 0), Msg("value (%[2]v) greater than max (%[3]v)", Int64{0}, Int64{-1}));
  EXPECT_EQ(Verdict<Int64>(wide, 0).Args.at(0).TypeName(), "int64");

  const auto letters = ValueBetween<std::string>("b", "d");
  EXPECT_EQ(Verdict<std::string>(letters, "c"), pass);
  EXPECT_EQ(Shown(Verdict<std::string>(letters, "a")), "value (a) less than min (b)");
}

TEST(ValueGreaterThan, BoundIsExclusive) {
  const auto rule = ValueGreaterThan<Int64>(0);
  EXPECT_EQ(Description(rule), Msg("value greater than %v", Int64{0}));
  EXPECT_EQ(Verdict<Int64>(rule, 1), pass);
  // A value equal to the bound fails, and the bound is reported as the min.
  EXPECT_EQ(Verdict<Int64>(rule, 0), Msg("value (%[2]v) not greater than min (%[3]v)", Int64{0}, Int64{0}));
  EXPECT_EQ(Shown(Verdict<Int64>(rule, -7)), "value (-7) not greater than min (0)");
}

TEST(ValueIsOneOf, ExactComparisonAndListText) {
  const auto status = ValueIsOneOf<std::string>("queued", "running", "success", "failed", "cancelled");
  // The whole quoted list is one %s argument, not one argument per allowed value.
  EXPECT_EQ(Plain(Description(status)), "one of: 'queued', 'running', 'success', 'failed', 'cancelled'");
  EXPECT_EQ(Description(status).Text, "one of: %s");
  EXPECT_EQ(Verdict<std::string>(status, "failed"), pass);
  // Comparison is exact, so a change of case or a trailing space is refused.
  EXPECT_EQ(Verdict<std::string>(status, "QUEUED"), Msg("value (%[2]v) is not allowed", "QUEUED"));
  EXPECT_EQ(Verdict<std::string>(status, "queued "), Msg("value (%[2]v) is not allowed", "queued "));

  const auto sizes = ValueIsOneOf<Int>(std::vector<Int>{8, 16, 1000});
  EXPECT_EQ(Plain(Description(sizes)), "one of: '8', '16', '1000'");
  EXPECT_EQ(Verdict<Int>(sizes, 16), pass);
  EXPECT_EQ(Verdict<Int>(sizes, 17), Msg("value (%[2]v) is not allowed", Int{17}));

  EXPECT_EQ(Plain(Description(ValueIsOneOf<bool>(true))), "one of: 'true'");
  // A rule built with no allowed values refuses every value.
  EXPECT_EQ(Verdict<std::string>(ValueIsOneOf<std::string>(), "x"), Msg("value (%[2]v) is not allowed", "x"));
}

TEST(TextIsOneOf, IgnoresLetterCase) {
  const auto method = TextIsOneOf("GET", "POST", "DELETE");
  EXPECT_EQ(Description(method), Msg("one of: %s (case-insensitive)", "'GET', 'POST', 'DELETE'"));
  for (const char* ok : {"get", "Post", "DELETE"}) EXPECT_EQ(Verdict<std::string>(method, ok), pass) << ok;
  // A leading space, an extra letter and the empty text are all refused; only letter case is
  // ignored.
  for (const char* bad : {"PUT", "gett", " get", ""}) {
    EXPECT_EQ(Verdict<std::string>(method, bad), Msg("case-insensitive text '%[2]v' is not allowed", bad))
        << bad;
  }

  // Simple case folding beyond ASCII: Greek final sigma, the Kelvin sign.
  const auto words = TextIsOneOf(std::vector<std::string>{"ΟΔΟΣ", "k", "Été"});
  // Both sigma forms fold to the same letter as the capital, and the Kelvin sign folds to k.
  for (const char* ok : {"οδος", "οδοσ", "ΟΔΟΣ", "\u212a", "ÉTÉ"}) {
    EXPECT_EQ(Verdict<std::string>(words, ok), pass) << ok;
  }
  // Folding does not strip accents, so "ete" does not match "Été".
  EXPECT_NE(Verdict<std::string>(words, "ete"), pass);
}

TEST(TextHasPrefix, CaseSensitiveOrNot) {
  const auto slash = TextHasPrefix("/", false);
  EXPECT_EQ(Description(slash), Msg("has prefix: %s", "/"));
  EXPECT_EQ(Verdict<std::string>(slash, "/api"), pass);
  EXPECT_EQ(Verdict<std::string>(slash, "api"), Msg("'%[2]s' does not start with '%[3]s'", "api", "/"));

  const auto exact = TextHasPrefix("Api", false);
  EXPECT_EQ(Verdict<std::string>(exact, "Api/x"), pass);
  // With the flag false the comparison is case sensitive, so "api/x" misses "Api".
  EXPECT_EQ(Verdict<std::string>(exact, "api/x"), Msg("'%[2]s' does not start with '%[3]s'", "api/x", "Api"));

  const auto loose = TextHasPrefix("ÄPi", true);
  EXPECT_EQ(Description(loose), Msg("has prefix: %s (case insensitive)", "ÄPi"));
  EXPECT_EQ(Verdict<std::string>(loose, "äpI/builds"), pass);
  // A text shorter than the prefix fails even when it matches as far as it goes.
  EXPECT_EQ(Verdict<std::string>(loose, "äp"), Msg("'%[2]s' does not start with '%[3]s'", "äp", "ÄPi"));
}

TEST(TextTrimSpace, RemovesSurroundingUnicodeSpace) {
  const Checker<std::string>& trim = TextTrimSpace();
  // Trimming has no description, so it adds nothing to the rules a parameter shows.
  EXPECT_EQ(trim.Rule(), "");
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\r\n", "a b"}, {"\u00a0\u3000x\u2029", "x"}, {"   ", ""}, {"kept", "kept"}, {"\xff ", "\xff"},
  };
  for (const auto& [in, out] : cases) {
    const CheckResult<std::string> r = trim.Check(in);
    // Trimming never fails; its result arrives as a replacement value.
    EXPECT_TRUE(r.failure.empty());
    EXPECT_EQ(r.replacement, out) << in;
  }
}

TEST(Checker, CustomTestsAndDescriptions) {
  EXPECT_EQ(Verdict<Int>(Checker<Int>(), 5), pass);
  // A default checker and one built from an empty function both pass every value.
  EXPECT_EQ(Verdict<Int>(NewChecker<Int>({}), 5), pass);

  auto rule = ValueBetween<Int>(1, 9);
  rule.WithHelp("between %d and %d", Int{1}, Int{9});
  EXPECT_EQ(Description(rule), Msg("between %d and %d", Int{1}, Int{9}));
  // WithHelp replaces only the description; the failure template stays the rule's own.
  EXPECT_EQ(Verdict<Int>(rule, 10).Text, "value (%[2]v) greater than max (%[3]v)");
  rule.WithHelp("no arguments");
  EXPECT_EQ(Description(rule), Msg("no arguments"));

  const auto upper = NewChecker<std::string>([](const std::string& v) {
    std::string u = v;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return CheckResult<std::string>::Replace(u);
  });
  EXPECT_EQ(upper.Check("ab").replacement, "AB");
  // A custom checker without WithHelp has an empty description.
  EXPECT_EQ(upper.Rule(), "");
}

}  // namespace
}  // namespace zub::param
