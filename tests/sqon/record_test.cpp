/*
 * Tests sqon::Record, a map from member names to values, and its JSON forms, direct and through
 * dyn. Int reads a member leniently: it parses only a whole decimal text with an optional sign,
 * clamps out-of-range digits to the int64 limits and gives 0 for anything else. Str gives the text
 * form. Missing members read as 0 and "".
 */
#include "sqon/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "dyn/json.h"

namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Any blank, fraction, hex prefix or trailing character gives 0. Clamping applies only to a text
// made wholly of digits: "99999999999999999999" gives kMax, but the same digits followed by "x"
// give 0. A stored bool reads as 0 through Int but as "true" through Str.
TEST(Record, IntAndStrOfStoredValues) {
  struct Case {
    const char* name;
    sqon::Value value;
    std::int64_t wantInt;
    std::string wantStr;
  };
  const Case cases[] = {
      {"null", nullptr, 0, ""},
      {"digits", "12", 12, "12"},
      {"negative", "-3", -3, "-3"},
      {"plus sign", "+5", 5, "+5"},
      {"leading zeros", "007", 7, "007"},
      {"empty", "", 0, ""},
      {"sign only", "-", 0, "-"},
      {"word", "abc", 0, "abc"},
      {"trailing garbage", "12abc", 0, "12abc"},
      {"leading blank", " 5", 0, " 5"},
      {"trailing blank", "5 ", 0, "5 "},
      {"fraction", "1.5", 0, "1.5"},
      {"hex", "0x10", 0, "0x10"},
      {"max", "9223372036854775807", kMax, "9223372036854775807"},
      {"min", "-9223372036854775808", kMin, "-9223372036854775808"},
      {"just above max", "9223372036854775808", kMax, "9223372036854775808"},
      {"just below min", "-9223372036854775809", kMin, "-9223372036854775809"},
      {"far above max", "99999999999999999999", kMax, "99999999999999999999"},
      {"far below min", "-99999999999999999999", kMin, "-99999999999999999999"},
      {"huge with garbage", "99999999999999999999x", 0, "99999999999999999999x"},
      {"int64", std::int64_t{42}, 42, "42"},
      {"bool", true, 0, "true"},
  };
  for (const Case& c : cases) {
    sqon::Record r;
    r.Set("v", c.value);
    EXPECT_EQ(r.Int("v"), c.wantInt) << c.name;
    EXPECT_EQ(r.Str("v"), c.wantStr) << c.name;
  }
}

TEST(Record, MissingMemberAndAbsentRecordReadAsZeroAndEmpty) {
  // A missing member gives 0 and "" rather than failing, and Has tells it apart from a present
  // empty value.
  const sqon::Record r{{"x", "1"}};
  EXPECT_EQ(r.Int("missing"), 0);
  EXPECT_EQ(r.Str("missing"), "");
  EXPECT_FALSE(r.Has("missing"));
  // Names are matched exactly.
  EXPECT_EQ(r.Int("X"), 0);
}

TEST(Record, SetReplacesAndEraseRemoves) {
  sqon::Record r{{"a", "1"}};
  r.Set("a", std::int64_t{2});
  EXPECT_EQ(r.Int("a"), 2);
  // Erase reports whether something was removed, so a second erase of the same name returns false.
  EXPECT_TRUE(r.Erase("a"));
  EXPECT_FALSE(r.Erase("a"));
  EXPECT_TRUE(r.empty());
}

TEST(RecordJSON, Forms) {
  // "B" (0x42) sorts before the lowercase names, and the UTF-8 bytes of "é" are above 0x7f, so
  // that member comes last.
  sqon::Record full{
      {"text", "a<b>&c"}, {"null", nullptr},          {"int", std::int64_t{-7}},           {"yes", true},
      {"no", false},      {"B", "upper sorts first"}, {"é", "bytes above ASCII sort last"}};
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"absent record", sqon::ToJSON(std::optional<sqon::Record>()), "{}"},
      {"empty record", sqon::ToJSON(sqon::Record()), "{}"},
      {"empty records", sqon::ToJSON(sqon::Records()), "[]"},
      {"members in byte order, html escaped", sqon::ToJSON(full),
       R"({"B":"upper sorts first","int":-7,"no":false,"null":null,)"
       R"("text":"a\u003cb\u003e\u0026c","yes":true,"é":"bytes above ASCII sort last"})"},
      {"records in list order", sqon::ToJSON(sqon::Records{{{"id", "2"}}, {}, {{"id", "1"}}}),
       R"([{"id":"2"},{},{"id":"1"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordJSON, DynFormsWriteTheSame) {
  const sqon::Records rs{{{"id", std::int64_t{1}}, {"memo", nullptr}, {"ok", true}, {"s", "<x>"}}, {}};
  // Converting to dyn values and writing those must give byte-for-byte the same JSON as the direct
  // writer.
  EXPECT_EQ(dyn::ToJSON(dyn::Value(sqon::ToDyn(rs))), sqon::ToJSON(rs));
  EXPECT_EQ(dyn::ToJSON(dyn::Value(sqon::ToDyn(std::optional<sqon::Record>()))), "{}");
  EXPECT_EQ(dyn::ToJSON(dyn::Value(sqon::ToDyn(sqon::Records()))), "[]");
  // Integers keep the int64 type name that "%T" prints.
  EXPECT_EQ(sqon::ToDyn(rs[0]).at("id").TypeName(), "int64");
}

TEST(RecordJSON, WritesInsideALargerDocument) {
  std::string out;
  dyn::JsonWriter w(out);
  w.BeginObject().Key("row");
  // WriteJSON adds to a writer that is already inside an object, and an absent record writes "{}".
  sqon::WriteJSON(w, std::optional<sqon::Record>(sqon::Record{{"a", "1"}}));
  w.Key("none");
  sqon::WriteJSON(w, std::optional<sqon::Record>());
  w.Key("list");
  sqon::WriteJSON(w, sqon::Records());
  w.EndObject();
  EXPECT_EQ(out, R"({"row":{"a":"1"},"none":{},"list":[]})");
}

}  // namespace
