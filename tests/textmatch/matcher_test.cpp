/*
 * Tests the textmatch wildcard matcher. It covers which subjects each pattern accepts in simple
 * and Extended modes, with and without CaseInsensitive, and which patterns Compile refuses and
 * with what text. It also checks how String and Rules expose the compiled form, how Fold maps
 * single code points, and that large inputs and patterns finish quickly. compileOrFail turns a
 * list of options into a Compile call and records a failure, with the compiler's message, when no
 * matcher comes back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "textmatch/fold.h"
#include "textmatch/textmatch.h"

namespace {

using textmatch::CaseInsensitive;
using textmatch::Compile;
using textmatch::Extended;
using textmatch::Option;

struct MatchCase {
  std::string pattern;
  std::vector<Option> options;
  std::vector<std::string> matches;
  std::vector<std::string> misses;
};

textmatch::Matcher compileOrFail(const std::string& pattern, const std::vector<Option>& options) {
  textmatch::Compiled c;
  // Compile takes its options as a braced list, so the vector is unpacked by size. Options past
  // the second are not passed.
  switch (options.size()) {
    case 0:
      c = Compile(pattern);
      break;
    case 1:
      c = Compile(pattern, {options[0]});
      break;
    default:
      c = Compile(pattern, {options[0], options[1]});
  }
  EXPECT_TRUE(c.matcher) << pattern << ": " << c.error;
  // On failure the EXPECT above has already recorded the problem, and an empty Matcher lets the
  // caller's loop carry on.
  return c.matcher ? *c.matcher : textmatch::Matcher{};
}

const std::string invalid = "\xff";

TEST(Matcher, MatchesAndMissesAsTheOnePassRulesSay) {
  // Each case lists subjects that must match and subjects that must miss. In simple mode ? stands
  // for at most one character, so a? takes a and ab but not abc. In Extended mode . takes exactly
  // one character and + one or more. Greedy * places the following literal at its last occurrence
  // and lazy *? at its first, so *?\.log misses a.log.log. Since nothing is retried, *a*ab misses
  // aab.
  const std::vector<MatchCase> cases = {
      {"", {}, {"", "anything", invalid}, {}},
      {"", {Extended}, {"", "x"}, {}},
      {"*", {}, {"", "a", "abc", "a" + invalid}, {}},
      {"+", {Extended}, {"a", "abc", "é"}, {"", invalid, invalid + "a"}},
      {"?", {}, {"", "a", "é"}, {"ab", invalid}},
      {".", {Extended}, {"a", "é"}, {"", "ab", invalid}},
      // Literals after "*" sit at their last occurrence, after a lazy "*" at
      // their first, and nothing is tried again.
      {"*.log", {}, {"a.log", "a.log.log", ".log"}, {"a.log.txt", "alog"}},
      {"*\\.log", {Extended}, {"a.log", "a.log.log"}, {"alog"}},
      {"*?\\.log", {Extended}, {"a.log"}, {"a.log.log"}},
      {"*a*ab", {}, {}, {"aab", "abxab", "aabab"}},
      {"*?x", {Extended}, {"x", "ax"}, {"xax"}},
      {"*x", {Extended}, {"xax", "x"}, {"xa"}},
      {"x*?", {Extended}, {"x", "xyz"}, {"y"}},
      {"a?b", {}, {"axb", "aéb"}, {"ab", "axxb"}},
      {"a?", {}, {"a", "ab"}, {"abc", "b"}},
      {"/api/*", {}, {"/api/", "/api/builds", "/api/builds/7"}, {"/api", "/apix"}},
      {"/api/+", {Extended}, {"/api/builds", "/api/x"}, {"/api/"}},
      {"/api/builds*", {Extended}, {"/api/builds", "/api/builds/7/log"}, {"/api/repos"}},
      {"/api/+/log", {Extended}, {"/api/builds/7/log", "/api/x/log"}, {"/api//log", "/api/x/logs"}},
      {"/api/+?/log", {Extended}, {"/api/b/x/log", "/api/b/log"}, {"/api/b/log/log"}},
      {"/api/+/x", {Extended}, {"/api/a/x/b/x"}, {"/api/a/x/b"}},
      {"/api/+?/x", {Extended}, {"/api/a/x"}, {"/api/a/x/b/x"}},
      // Simple mode: "+", "." and backslash are ordinary characters.
      {"a+b", {}, {"a+b"}, {"aab", "ab"}},
      {"a.b", {}, {"a.b"}, {"axb"}},
      {"a\\b", {}, {"a\\b"}, {"ab"}},
      {"+?", {}, {"+", "+x"}, {"x"}},
      {"a\\*b", {Extended}, {"a*b"}, {"axb", "a\\*b"}},
      {"a\\\\", {Extended}, {"a\\"}, {"a"}},
      // Letter case and the folding map.
      {"GET", {Extended}, {"GET"}, {"get"}},
      {"GET", {Extended, CaseInsensitive}, {"get", "GET", "gEt"}, {"gets"}},
      {"ÀB*", {CaseInsensitive}, {"àbc", "ÀBC"}, {"abc"}},
      {"Ò", {CaseInsensitive}, {"Ò"}, {"ò"}},
      {"i*", {CaseInsensitive}, {"İstanbul", "istanbul"}, {"stanbul"}},
      {"ΑΒΓ", {CaseInsensitive}, {"αβγ"}, {"abc"}},
      {"ЖУК", {CaseInsensitive}, {"жук"}, {}},
      {"ԱԲ", {CaseInsensitive}, {"աբ"}, {}},
      {"ＡＢ", {CaseInsensitive}, {"ａｂ"}, {"ab"}},
      // Invalid UTF-8 ends a literal search and no wildcard takes it.
      {"a*b", {}, {"axb"}, {"a" + invalid + "b", "ax" + invalid}},
      {"a.b", {Extended}, {"aéb"}, {"a" + invalid + "b"}},
      {"*b", {}, {"b"}, {invalid + "b", "a" + invalid + "b"}},
      {invalid, {}, {}, {invalid, "\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    const auto m = compileOrFail(c.pattern, c.options);
    for (const auto& s : c.matches)
      EXPECT_TRUE(m.Match(s)) << "'" << c.pattern << "' should match '" << s << "'";
    for (const auto& s : c.misses)
      EXPECT_FALSE(m.Match(s)) << "'" << c.pattern << "' should miss '" << s << "'";
  }
}

TEST(Matcher, RefusesPatternsWithTheirTexts) {
  // CaseInsensitive is passed in every case and Extended only when extended is set, so each
  // refusal is expected whatever the case folding.
  const struct {
    std::string pattern;
    bool extended;
    std::string error;
  } cases[] = {
      {"a\\x", true, "cannot escape 'x'"},
      {"a\\é", true, "cannot escape 'é'"},
      {"a\\", true, "dangling escape"},
      {"**", true, "bad pattern '**'"},
      {"a?*b", true, "bad pattern '?*'"},
      {".*", true, "bad pattern '.*'"},
      {"*+", true, "bad pattern '*+'"},
      {"*?*", true, "bad pattern '*?*'"},
      {"x*?*y", false, "bad pattern '*?*'"},
      {"*?", false, "bad pattern '*?' for simple mode"},
      {"a?\?", false, "bad pattern '?\?' for simple mode"},
      {"***", false, "bad pattern '***'"},
      // The pattern is read before the runs are checked.
      {"**\\q", true, "cannot escape 'q'"},
  };
  for (const auto& c : cases) {
    const auto compiled =
        c.extended ? Compile(c.pattern, {Extended, CaseInsensitive}) : Compile(c.pattern, {CaseInsensitive});
    // A refused pattern yields no matcher, and the error text quotes the offending run or escape
    // exactly as written.
    EXPECT_FALSE(compiled.matcher) << c.pattern;
    EXPECT_EQ(compiled.error, c.error) << c.pattern;
  }
}

TEST(Matcher, StringWritesTheCompiledRulesBack) {
  // A trailing lazy mark is dropped because nothing follows it. In simple mode +, . and backslash
  // are written back escaped. With CaseInsensitive, capitals that Fold lowers are lowered, and
  // characters it leaves alone, such as Ã, stay as written.
  const struct {
    std::string pattern;
    std::vector<Option> options;
    std::string text;
  } cases[] = {
      {"x*?", {Extended}, "x*"},
      {"*?x", {Extended}, "*?x"},
      {"+?x+?", {Extended}, "+?x+"},
      {"a\\*b\\.c", {Extended}, "a\\*b\\.c"},
      {"a+b.c", {}, "a\\+b\\.c"},
      {"a\\b", {}, "a\\\\b"},
      {"GET /Api/*", {Extended, CaseInsensitive}, "get /api/*"},
      {"ÀÃ", {CaseInsensitive}, "àÃ"},
      {"", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(compileOrFail(c.pattern, c.options).String(), c.text) << c.pattern;
}

TEST(Matcher, RulesAlternateAndLazinessNeedsAFollower) {
  // ab*?cd+? compiles to four rules that alternate literal and wildcard: ab, a lazy *, cd, then a
  // + whose lazy mark is dropped because no literal follows it.
  const auto m = compileOrFail("ab*?cd+?", {Extended});
  ASSERT_EQ(m.Rules().size(), 4u);
  EXPECT_EQ(m.Rules()[0].subj, U"ab");
  EXPECT_EQ(m.Rules()[0].slen, 2u);
  EXPECT_EQ(m.Rules()[1].verb, '*');
  EXPECT_TRUE(m.Rules()[1].stop);
  EXPECT_EQ(m.Rules()[3].verb, '+');
  EXPECT_FALSE(m.Rules()[3].stop);
  // slen counts UTF-8 bytes, not code points: two for é plus three for €, giving 5.
  EXPECT_EQ(compileOrFail("é€", {}).Rules()[0].slen, 5u);
  // Invalid input inside a pattern is stored as a U+FFFD literal.
  EXPECT_EQ(compileOrFail(invalid, {}).Rules()[0].subj, U"\uFFFD");
}

TEST(Fold, MapsCapitalsOnlyAndLeavesGapsAlone) {
  // Fold lowers the capitals of the covered blocks and maps İ to a plain i. Characters outside its
  // table, such as Ã, Ò, Ú, Ĉ and ß, come back unchanged, as do lower-case letters, digits, U+FFFD
  // and U+10FFFF.
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'a'}, {U'Z', U'z'}, {U'a', U'a'}, {U'0', U'0'},     {U'Α', U'α'},
      {U'Ω', U'ω'}, {U'А', U'а'}, {U'Я', U'я'}, {U'Ａ', U'ａ'},   {U'Ｚ', U'ｚ'},
      {U'Ա', U'ա'}, {U'Ֆ', U'ֆ'}, {U'À', U'à'}, {U'Þ', U'þ'},     {U'İ', U'i'},
      {U'Ÿ', U'ÿ'}, {U'Ș', U'ș'}, {U'Ώ', U'ώ'}, {U'Ã', U'Ã'},     {U'Ò', U'Ò'},
      {U'Ú', U'Ú'}, {U'Ĉ', U'Ĉ'}, {U'ß', U'ß'}, {0xFFFD, 0xFFFD}, {0x10FFFF, 0x10FFFF},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(textmatch::Fold(in), out) << std::hex << uint32_t(in);
}

TEST(Matcher, LargeInputsCostOnePass) {
  // The subject is 1 MiB of a; these calls are expected to finish in a single scan of it.
  const std::string subject(1 << 20, 'a');
  EXPECT_TRUE(compileOrFail("*a", {Extended}).Match(subject));
  EXPECT_FALSE(compileOrFail("*b", {Extended}).Match(subject));
  // Lazy *? puts aaaa at its first occurrence, positions 0 to 3. That leaves 96 unmatched a's, and
  // since nothing is retried the match fails.
  EXPECT_FALSE(compileOrFail("*?aaaa", {Extended}).Match(std::string(100, 'a')));
  std::string pattern;
  // 2^18 copies of a* make a 524288-byte pattern that needs 262144 a's, more than the 1000
  // supplied, so the match must fail.
  for (int i = 0; i < 1 << 18; ++i) pattern += "a*";
  const auto big = compileOrFail(pattern, {Extended});
  EXPECT_FALSE(big.Match(subject.substr(0, 1000)));
  // A run of 2^20 stars is refused, like the shorter star runs in the refusal table.
  const auto refused = Compile(std::string(1 << 20, '*'), {Extended});
  EXPECT_FALSE(refused.matcher);
}

}  // namespace
