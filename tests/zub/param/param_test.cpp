/*
 * Tests parameter declarations built by New<T>(name) and configured through chained calls:
 * WithDefault, IsRequired, WithCheckers and WithHelp. Parse takes the raw texts of one parameter
 * and returns a ParseResult holding converted dyn::Value values and messages. A refusal empties
 * the values and, for a rule failure, reports the rule's description followed by the failure with
 * the parameter name as argument 1. Further tests cover the integer and bool grammars, presence
 * and default handling, rule ordering, and exceptions thrown by rules. The rest covers the
 * Name/Type/Default/Help/Rules accessors, Key normalisation, ParseFrom lookup and one declaration
 * parsed concurrently.
 */
#include "zub/param/param.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "tov/tov.h"
#include "zub/param/messages.h"

namespace zub::param {
namespace {

using testing::Msg;
using testing::Plain;
using Texts = std::vector<std::string>;

template <class T>
std::vector<T> ValuesOf(const ParseResult& r) {
  // Converts each stored value back to T and flags any value stored under another kind, naming
  // that kind.
  std::vector<T> out;
  for (const dyn::Value& v : r.values) {
    std::optional<T> t = ValueType<T>::FromValue(v);
    EXPECT_TRUE(t.has_value()) << "stored as " << v.TypeName();
    if (t) out.push_back(*t);
  }
  return out;
}

// Integer literals: both integer types share the grammar and the 64-bit range.
struct IntCase {
  std::string text;
  // An empty optional marks a text that must be refused.
  std::optional<Int64> value;  // none: refused
  std::string why;             // reason named in the refusal
};

// A leading 0 alone means octal, so "010" is 8 while "08" is invalid. "0777777777777777777777" has
// 21 sevens, that is 63 one-bits, which equals INT64_MAX. The sign is applied before the range
// test, so "-0x8000000000000000" fits and "0x8000000000000000" does not. A single underscore may
// sit between digits or right after a base prefix. A syntax error outranks size, as
// "99999999999999999999x" shows.
const IntCase intCases[] = {
    {"0", 0, ""},
    {"42", 42, ""},
    {"+5", 5, ""},
    {"-5", -5, ""},
    {"-0", 0, ""},
    {"00", 0, ""},
    {"010", 8, ""},
    {"0_7", 7, ""},
    {"0o17", 15, ""},
    {"0O17", 15, ""},
    {"0x10", 16, ""},
    {"0X1f", 31, ""},
    {"-0x1F", -31, ""},
    {"0b101", 5, ""},
    {"0B1", 1, ""},
    {"1_0", 10, ""},
    {"1_000_000", 1000000, ""},
    {"0x_1F", 31, ""},
    {"0b_1_0", 2, ""},
    {"0o_7_7", 63, ""},
    {"9223372036854775807", INT64_MAX, ""},
    {"-9223372036854775808", INT64_MIN, ""},
    {"0x7fff_ffff_ffff_ffff", INT64_MAX, ""},
    {"-0x8000000000000000", INT64_MIN, ""},
    {"0777777777777777777777", INT64_MAX, ""},
    {"9223372036854775808", std::nullopt, "value out of range"},
    {"-9223372036854775809", std::nullopt, "value out of range"},
    {"0x8000000000000000", std::nullopt, "value out of range"},
    {"99999999999999999999", std::nullopt, "value out of range"},
    {"0b1_0000000000000000000000000000000000000000000000000000000000000000", std::nullopt,
     "value out of range"},
    {"abc", std::nullopt, "invalid syntax"},
    {"1.5", std::nullopt, "invalid syntax"},
    {"1e3", std::nullopt, "invalid syntax"},
    {" 5", std::nullopt, "invalid syntax"},
    {"5 ", std::nullopt, "invalid syntax"},
    {"+", std::nullopt, "invalid syntax"},
    {"-", std::nullopt, "invalid syntax"},
    {"--5", std::nullopt, "invalid syntax"},
    {"+-5", std::nullopt, "invalid syntax"},
    {"- 5", std::nullopt, "invalid syntax"},
    {"0x", std::nullopt, "invalid syntax"},
    {"0o", std::nullopt, "invalid syntax"},
    {"0b", std::nullopt, "invalid syntax"},
    {"0b2", std::nullopt, "invalid syntax"},
    {"08", std::nullopt, "invalid syntax"},
    {"0o8", std::nullopt, "invalid syntax"},
    {"0xg", std::nullopt, "invalid syntax"},
    {"0x1.0", std::nullopt, "invalid syntax"},
    {"_1", std::nullopt, "invalid syntax"},
    {"1_", std::nullopt, "invalid syntax"},
    {"1__0", std::nullopt, "invalid syntax"},
    {"0x__1", std::nullopt, "invalid syntax"},
    {"0x_", std::nullopt, "invalid syntax"},
    {"0_", std::nullopt, "invalid syntax"},
    {"0_x1", std::nullopt, "invalid syntax"},
    {"-_1", std::nullopt, "invalid syntax"},
    {"99999999999999999999x", std::nullopt, "invalid syntax"},
    {"\xd9\xa1", std::nullopt, "invalid syntax"},  // ARABIC-INDIC DIGIT ONE
};

template <class T>
void CheckIntegerGrammar() {
  // Each case is parsed as a single text of a fresh declaration.
  const auto count = New<T>("count");
  for (const IntCase& c : intCases) {
    SCOPED_TRACE(c.text);
    const ParseResult r = count->Parse(Texts{c.text});
    if (c.value) {
      EXPECT_TRUE(r.messages.empty()) << Plain(r.messages.at(0));
      // Both kinds must hold the full 64-bit table values, since the same cases run for Int and
      // Int64.
      EXPECT_EQ(ValuesOf<T>(r), std::vector<T>{T(*c.value)});
      continue;
    }
    EXPECT_TRUE(r.values.empty());
    ASSERT_EQ(r.messages.size(), 1u);
    // The refusal template names the parameter in %[1]s and puts the conversion detail in %[2]v.
    EXPECT_EQ(r.messages[0].Text, "argument '%[1]s' is not valid (%[2]v)");
    // %q quotes the offending text, and the type name comes from ValueType<T>::Name, so each kind
    // reports its own name.
    EXPECT_EQ(Plain(r.messages[0]), dyn::Sprintf("argument 'count' is not valid (cannot parse %q as %s: %s)",
                                                 c.text, std::string(ValueType<T>::Name), c.why));
  }
}

TEST(IntegerParam, GrammarAndRangeOfInt) {
  CheckIntegerGrammar<Int>();
}
TEST(IntegerParam, GrammarAndRangeOfInt64) {
  CheckIntegerGrammar<Int64>();
}

TEST(IntegerParam, ValuesKeepTheirDeclaredKind) {
  const ParseResult asInt = New<Int>("n")->Parse(Texts{"7"});
  const ParseResult asInt64 = New<Int64>("n")->Parse(Texts{"7"});
  ASSERT_EQ(asInt.values.size(), 1u);
  ASSERT_EQ(asInt64.values.size(), 1u);
  EXPECT_EQ(asInt.values[0].TypeName(), "int");
  EXPECT_EQ(asInt64.values[0].TypeName(), "int64");
  // The two integer kinds do not convert into each other, even for the same number.
  EXPECT_FALSE(ValueType<Int64>::FromValue(asInt.values[0]));
  EXPECT_FALSE(ValueType<Int>::FromValue(asInt64.values[0]));
  EXPECT_EQ(ToValue(Int{7}), asInt.values[0]);
  EXPECT_EQ(ToValue(Int64{7}), asInt64.values[0]);
}

TEST(IntegerParam, EmptyTextIsTheDefaultAndIsChecked) {
  // The default 0 lies outside the rule: given empty it is checked, absent it is not.
  const auto count = New<Int>("count")->WithDefault(0)->WithCheckers(ValueBetween<Int>(1, 200));
  // Absent, the default 0 is stored without running the rule.
  EXPECT_EQ(ValuesOf<Int>(count->Parse({})), std::vector<Int>{0});
  const ParseResult empty = count->Parse(Texts{""});
  EXPECT_TRUE(empty.values.empty());
  // Description first, then the failure with "(arg: count)" appended.
  EXPECT_EQ(Plain(empty.messages),
            (Texts{"value between 1~200", "value (0) less than min (1) (arg: count)"}));

  // With no default, an empty integer text becomes 0.
  EXPECT_EQ(ValuesOf<Int>(New<Int>("n")->Parse(Texts{""})), std::vector<Int>{0});
  // Each empty text is replaced by the default on its own, so "", "3" gives 9, 3.
  EXPECT_EQ(ValuesOf<Int64>(New<Int64>("n")->WithDefault(9)->Parse(Texts{"", "3"})),
            (std::vector<Int64>{9, 3}));
}

TEST(BoolParam, AcceptedAndRefusedTexts) {
  const auto desc = New<bool>("desc")->WithDefault(false);
  // The empty text reads as true even though the declared default is false.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True", ""}) {
    EXPECT_EQ(ValuesOf<bool>(desc->Parse(Texts{t})), std::vector<bool>{true}) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ValuesOf<bool>(desc->Parse(Texts{f})), std::vector<bool>{false}) << f;
  }
  // Only the listed spellings are accepted; mixed case such as "tRUE" and any surrounding space
  // are refused.
  for (const char* bad : {"yes", "on", "no", "off", "tRUE", "TRue", "2", "-1", " true", "true "}) {
    const ParseResult r = desc->Parse(Texts{bad});
    EXPECT_TRUE(r.values.empty()) << bad;
    EXPECT_EQ(Plain(r.messages), Texts{dyn::Sprintf("argument 'desc' is not valid (cannot parse %q as bool: "
                                                    "invalid syntax)",
                                                    bad)});
  }
}

TEST(StringParam, TextsAreKeptUnchangedAndEmptyOnesSkipped) {
  const auto repo = New<std::string>("repo");
  // Empty texts are dropped, while whitespace-only texts and surrounding spaces are kept.
  EXPECT_EQ(ValuesOf<std::string>(repo->Parse(Texts{" x ", "", "\t"})), (Texts{" x ", "\t"}));
  const ParseResult none = repo->Parse(Texts{"", ""});
  EXPECT_TRUE(none.values.empty());
  // All-empty input produces neither values nor messages.
  EXPECT_TRUE(none.messages.empty());
}

TEST(Presence, AbsentOrEmptyArguments) {
  struct Case {
    const char* name;
    std::shared_ptr<const Param> param;
    Texts given;
    std::vector<dyn::Value> values;
    std::vector<ParametricMessage> messages;
  };
  const std::string missing = "missing required argument '%s'";
  const Case cases[] = {
      {"optional without default", New<std::string>("q"), {}, {}, {}},
      {"optional with default", New<std::string>("q")->WithDefault("all"), {}, {"all"}, {}},
      {"default is not checked",
       New<std::string>("q")->WithDefault("zzz")->WithCheckers(ValueIsOneOf<std::string>("a")),
       {},
       {"zzz"},
       {}},
      {"required absent", New<std::string>("Repo")->IsRequired(), {}, {}, {Msg(missing, "repo")}},
      {"required empty text", New<std::string>("repo")->IsRequired(), {""}, {}, {Msg(missing, "repo")}},
      {"required spaces are a value", New<std::string>("repo")->IsRequired(), {"  "}, {"  "}, {}},
      {"required wins over default",
       New<Int>("n")->WithDefault(3)->IsRequired(),
       {},
       {},
       {Msg(missing, "n")}},
      {"required bool given empty", New<bool>("b")->IsRequired(), {""}, {true}, {}},
      {"custom text is trimmed",
       New<std::string>("repo")->IsRequired("  请提供仓库'%s' \n"),
       {},
       {},
       {Msg("请提供仓库'%s'", "repo")}},
      {"blank custom text keeps the standard one",
       New<std::string>("repo")->IsRequired(" \t"),
       {},
       {},
       {Msg(missing, "repo")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r = c.param->Parse(c.given);
    EXPECT_EQ(r.values, c.values);
    EXPECT_EQ(r.messages, c.messages);
  }
  EXPECT_EQ(Plain(New<std::string>("repo")->IsRequired()->Parse({}).messages),
            Texts{"missing required argument 'repo'"});
}

TEST(Presence, IsRequiredRefusesTwoTexts) {
  try {
    // IsRequired accepts at most one custom text; more throws dyn::Error.
    New<std::string>("repo")->IsRequired("a", "b");
    FAIL() << "no exception";
  } catch (const dyn::Error& e) {
    EXPECT_EQ(e.Message(), "IsRequired(): too many arguments");
  }
}

TEST(Rules, AppliedInOrderToEveryValue) {
  const auto count = New<Int>("count")->WithDefault(30)->WithCheckers(ValueBetween<Int>(1, 200));
  // Every text runs through the integer grammar, so hex, sign and underscores all work here.
  EXPECT_EQ(ValuesOf<Int>(count->Parse(Texts{"5", "0x10", "+7", "1_0"})), (std::vector<Int>{5, 16, 7, 10}));

  // Refused on the second value although only the first would be read.
  const ParseResult twice = count->Parse(Texts{"5", "300"});
  EXPECT_TRUE(twice.values.empty());
  ASSERT_EQ(twice.messages.size(), 2u);
  // One bad value empties the whole result, so the 5 read first is discarded too.
  EXPECT_EQ(twice.messages[0], Msg("value between %[1]v~%[2]v", Int{1}, Int{200}));
  EXPECT_EQ(twice.messages[1],
            Msg("value (%[2]v) greater than max (%[3]v) (arg: %[1]s)", "count", Int{300}, Int{200}));

  // The first failing rule decides; later rules see replaced values.
  const auto status = New<std::string>("status")->WithCheckers(
      TextTrimSpace(), ValueIsOneOf<std::string>("queued", "running"), ValueIsOneOf<std::string>("queued"));
  // The trimmed replacement is what the later rules test and what is stored.
  EXPECT_EQ(ValuesOf<std::string>(status->Parse(Texts{" queued\t"})), Texts{"queued"});
  // " running " passes trimming and the first list but fails the second, so the second rule's
  // description is reported.
  EXPECT_EQ(Plain(status->Parse(Texts{"queued", " running "}).messages),
            (Texts{"one of: 'queued'", "value (running) is not allowed (arg: status)"}));
  // The first list already refuses "QUEUED", so later rules are not reached and its description is
  // reported.
  EXPECT_EQ(Plain(status->Parse(Texts{"QUEUED"}).messages),
            (Texts{"one of: 'queued', 'running'", "value (QUEUED) is not allowed (arg: status)"}));
}

TEST(Rules, FailureWithoutDescriptionIsTheDetailAlone) {
  const auto odd = NewChecker<Int64>([](const Int64& v) {
    if (v % 2 != 0) return CheckResult<Int64>::Pass();
    // Arguments follow the template's numbering from 2, because the name is placed at 1.
    return CheckResult<Int64>::Fail("value (%[2]v) is even, %[3]s", v, "sorry");
  });
  const ParseResult r = New<Int64>("id")->WithCheckers(odd)->Parse(Texts{"3", "4"});
  EXPECT_TRUE(r.values.empty());
  // With no description the failure is the only message; "3" passes and "4" fails.
  EXPECT_EQ(r.messages,
            std::vector{Msg("value (%[2]v) is even, %[3]s (arg: %[1]s)", "id", Int64{4}, "sorry")});
  EXPECT_EQ(Plain(r.messages), Texts{"value (4) is even, sorry (arg: id)"});
}

TEST(Rules, ServiceDescriptionReplacesTheRuleOwn) {
  // The description given by WithHelp replaces the rule's own "value greater than" text.
  const auto page = New<Int>("page")->WithCheckers(ValueGreaterThan<Int>(0).WithHelp("最小为1的整数"));
  EXPECT_EQ(Plain(page->Parse(Texts{"0"}).messages),
            (Texts{"最小为1的整数", "value (0) not greater than min (0) (arg: page)"}));
}

TEST(Guard, ThrowingRuleBecomesAnInvalidArgument) {
  struct Case {
    const char* name;
    CheckerFunc<std::string> test;
    std::string shown;
  };
  // A thrown error, standard exception or plain string all become one invalid-argument message
  // carrying its text. The "described" help is not shown, unlike an ordinary rule failure.
  const Case cases[] = {
      {"error", [](const std::string&) -> CheckResult<std::string> { throw tov::New("lookup failed"); },
       "lookup failed"},
      {"std exception",
       [](const std::string&) -> CheckResult<std::string> { throw std::runtime_error("bad state"); },
       "bad state"},
      {"text", [](const std::string&) -> CheckResult<std::string> { throw std::string("plain text"); },
       "plain text"},
      {"on the second value",
       [](const std::string& v) {
         // "a" passes with a replacement and "b" throws, yet the whole parse is refused.
         if (v == "b") throw tov::New("no b");
         return CheckResult<std::string>::Replace(v + "!");
       },
       "no b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p =
        New<std::string>("name")->WithCheckers(NewChecker<std::string>(c.test).WithHelp("described"));
    const ParseResult r = p->Parse(Texts{"a", "b"});
    EXPECT_TRUE(r.values.empty());
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].Text, "argument '%[1]s' is not valid (%[2]v)");
    EXPECT_EQ(Plain(r.messages[0]), "argument 'name' is not valid (" + c.shown + ")");
  }
}

TEST(Accessors, NameTypeRequiredDefault) {
  // Names are trimmed and lowered.
  EXPECT_EQ(New<Int>("  Count\t")->Name(), "count");
  EXPECT_EQ(New<bool>("b")->Type(), "bool");
  EXPECT_EQ(New<std::string>("s")->Type(), "string");
  EXPECT_EQ(New<Int>("i")->Type(), "int");
  EXPECT_EQ(New<Int64>("i")->Type(), "int64");
  EXPECT_FALSE(New<Int>("i")->Required());
  EXPECT_TRUE(New<Int>("i")->IsRequired()->Required());

  // Default is absent without WithDefault and otherwise the default's text form; an empty string
  // default is "", not absent.
  EXPECT_EQ(New<Int>("i")->Default(), std::nullopt);
  EXPECT_EQ(New<bool>("b")->WithDefault(true)->Default(), "true");
  EXPECT_EQ(New<bool>("b")->WithDefault(false)->Default(), "false");
  EXPECT_EQ(New<std::string>("s")->WithDefault("")->Default(), "");
  EXPECT_EQ(New<std::string>("s")->WithDefault(" a b ")->Default(), " a b ");
  EXPECT_EQ(New<Int>("i")->WithDefault(-30)->Default(), "-30");
  EXPECT_EQ(New<Int64>("i")->WithDefault(INT64_MIN)->Default(), "-9223372036854775808");
}

TEST(Accessors, HelpAndRulesAsParagraphs) {
  const auto count =
      New<Int>("count")
          ->WithHelp("Number of commits, at most %d.\r\n\n  Newest first;\n  \toldest last.  \n\n", Int{200})
          ->WithCheckers(ValueBetween<Int>(1, 200), NewChecker<Int>({}),
                         ValueGreaterThan<Int>(0).WithHelp("line one\n\nline two"));
  // Help splits paragraphs at blank lines and turns \r\n into \n. It trims each paragraph, and
  // here drops the two leading spaces of each line while keeping the tab.
  EXPECT_EQ(count->Help({}), (Texts{"Number of commits, at most 200.", "Newest first;\n\toldest last."}));
  // One entry per checker, including an empty one for a checker with no description, with its
  // description split into paragraphs.
  EXPECT_EQ(count->Rules({}), (std::vector<Texts>{{"value between 1~200"}, {}, {"line one", "line two"}}));
  EXPECT_TRUE(New<Int>("n")->Help({}).empty());
  EXPECT_TRUE(New<Int>("n")->Rules({}).empty());

  // The printer sees each template with its arguments, and only the
  // non-empty ones.
  std::vector<std::string> seen;
  // The printer receives raw templates and arguments and may translate before formatting.
  const Printer zh = [&seen](std::string_view tmpl, std::span<const dyn::Value> args) {
    seen.emplace_back(tmpl);
    const std::string translated =
        tmpl == "value between %[1]v~%[2]v" ? "值必须在%[1]v~%[2]v之间" : std::string(tmpl);
    // With digit grouping, 5000 prints as "5,000" and 1000 as "1,000".
    return dyn::Format(translated, args, {.groupDigits = true});
  };
  const auto big =
      New<Int64>("n")->WithHelp("up to %d", Int64{5000})->WithCheckers(ValueBetween<Int64>(1, 1000));
  EXPECT_EQ(big->Help(zh), Texts{"up to 5,000"});
  EXPECT_EQ(big->Rules(zh), std::vector<Texts>{{"值必须在1~1,000之间"}});
  EXPECT_EQ(seen, (Texts{"up to %d", "value between %[1]v~%[2]v"}));
}

TEST(Key, TrimsUnicodeSpaceAndLowers) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Repo\t\n", "repo"},
      {"X-Page", "x-page"},
      {"\u00a0\u3000\u2028ÄBÇ Δ\u2003", "äbç δ"},
      {"\xff"
       "AB",
       "\xff"
       "ab"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Key(in), out) << in;
}

TEST(ParseFrom, LooksUpTheDeclaredName) {
  const std::map<std::string, Texts, std::less<>> raw = {{"count", {"7"}}, {"other", {"x"}}};
  // The lookup uses the declared name after trimming and lowering, so " COUNT " finds "count".
  EXPECT_EQ(ValuesOf<Int>(ParseFrom(*New<Int>(" COUNT "), raw)), std::vector<Int>{7});
  // A name missing from the map yields the default.
  EXPECT_EQ(ValuesOf<Int>(ParseFrom(*New<Int>("page")->WithDefault(1), raw)), std::vector<Int>{1});
}

TEST(Concurrency, SharedDeclarationParsesOnManyThreads) {
  // One declaration is shared by all threads, so Parse must not change it.
  const auto status = New<std::string>("status")->IsRequired()->WithCheckers(
      TextTrimSpace(), TextIsOneOf("queued", "running"));
  std::vector<std::jthread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const bool good = (i + t) % 2 == 0;
        const ParseResult r = status->Parse(Texts{good ? " Running " : "done"});
        if (good != r.messages.empty()) ++wrong;
        // The value is trimmed but keeps its case, since TextIsOneOf only compares ignoring case.
        if (good && ValuesOf<std::string>(r) != Texts{"Running"}) ++wrong;
      }
    });
  }
  // Clearing the jthread vector joins every thread before the count is read.
  threads.clear();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace zub::param
