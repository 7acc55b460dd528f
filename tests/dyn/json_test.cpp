/*
 * Pins the text that dyn::ToJSON and dyn::JsonWriter produce: keys sorted, HTML-sensitive
 * characters escaped unless turned off, bad UTF-8 replaced, and nesting indented by the given
 * unit, raw JSON included.
 */
#include <gtest/gtest.h>

#include "dyn/json.h"

namespace {

using dyn::Value;

TEST(Json, HouseRules) {
  const dyn::Map m = {{"b", "<a&b>"}, {"a", Value()}, {"c", dyn::List{}}, {"d", dyn::Map{}}, {"e", 3}};
  EXPECT_EQ(dyn::ToJSON(m), R"({"a":null,"b":"\u003ca\u0026b\u003e","c":[],"d":{},"e":3})");
  EXPECT_EQ(dyn::ToJSON(Value("<"), {.indent = "", .escapeHTML = false}), R"("<")");
}

TEST(Json, StringEscapes) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"ok\xFFok", R"("ok\ufffdok")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},
      {"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(dyn::ToJSON(Value(c.in)), c.want);
}

TEST(Json, Indented) {
  const dyn::Map m = {
      {"code", 200}, {"data", dyn::Map{{"k", dyn::List{1, 2}}, {"e", dyn::List{}}}}, {"mesg", ""}};
  EXPECT_EQ(dyn::ToJSON(m, {.indent = "    "}),
            "{\n"
            "    \"code\": 200,\n"
            "    \"data\": {\n"
            "        \"e\": [],\n"
            "        \"k\": [\n"
            "            1,\n"
            "            2\n"
            "        ]\n"
            "    },\n"
            "    \"mesg\": \"\"\n"
            "}");
}

TEST(Json, RawValueIsReindented) {
  std::string out;
  dyn::JsonWriter w(out, {.indent = "  "});
  // The raw object keeps its content, but its lines are shifted one level deeper to sit under "r";
  // the escaped \n inside its string stays escaped.
  w.BeginObject().Key("r").RawValue("{\n  \"x\": \"a\\nb\"\n}").EndObject();
  EXPECT_EQ(out, "{\n  \"r\": {\n    \"x\": \"a\\nb\"\n  }\n}");
}

}  // namespace
