/*
 * Tests the argument container: typed lookups match a name regardless of case and surrounding
 * spaces, absent or empty entries give zero values, a type mismatch throws a dyn::Error naming
 * both types, comma-separated strings split into typed lists, the text form merges values with
 * extras sorted by name, and released containers go back to a pool emptied. Containers come from
 * zub::arg::Acquire as handles, and zub::arg::Outstanding counts the handles not yet returned.
 */
#include <gtest/gtest.h>

#include "zub/arg/args.h"

namespace {

using zub::arg::Args;
using zub::param::Int;
using zub::param::Int64;

// Wraps a param::Int as the dyn::Value that Set stores, so the entry carries the 'int' type the
// getters check against.
dyn::Value ofInt(Int v) {
  return zub::param::ToValue(v);
}
dyn::Value ofInt64(Int64 v) {
  return zub::param::ToValue(v);
}

TEST(ArgsAccess, TypedGetters) {
  auto h = zub::arg::Acquire();
  Args& a = *h;
  // "count" holds two values: Get returns the first, Gets returns both.
  a.Set("count", {ofInt(5), ofInt(300)});
  a.Set("id", {ofInt64(7)});
  a.Set("desc", {dyn::Value(true)});
  a.Set("repo", {dyn::Value("fw")});
  // An entry set with no values still counts for Has, but Get on it returns zero.
  a.Set("empty", {});
  // Extras are a separate map of strings, so neither the getters nor Has ever see them.
  a.SetExtras({{"debug", {"1"}}});

  EXPECT_EQ(zub::arg::Get<Int>(a, " Count "), 5);
  EXPECT_EQ(zub::arg::Gets<Int>(a, "count"), (std::vector<Int>{5, 300}));
  EXPECT_EQ(zub::arg::Get<Int64>(a, "id"), 7);
  EXPECT_TRUE(zub::arg::Get<bool>(a, "desc"));
  EXPECT_EQ(zub::arg::Get<std::string>(a, "REPO"), "fw");
  // Absent and empty entries give zero values; extras are never returned.
  EXPECT_EQ(zub::arg::Get<std::string>(a, "missing"), "");
  EXPECT_EQ(zub::arg::Get<Int>(a, "empty"), 0);
  // "debug" exists only among the extras, so Gets yields an empty list.
  EXPECT_TRUE(zub::arg::Gets<std::string>(a, "debug").empty());
  EXPECT_TRUE(a.Has("Repo"));
  EXPECT_TRUE(a.Has("empty"));
  EXPECT_FALSE(a.Has("debug"));
}

TEST(ArgsAccess, WrongTypeThrows) {
  auto h = zub::arg::Acquire();
  h->Set("count", {ofInt(5)});
  h->Set("id", {ofInt64(7)});
  h->Set("repo", {dyn::Value("fw")});
  struct Case {
    std::function<void()> get;
    std::string want;
  };
  // Each message names the key as stored, in lower case, even when it is asked for as "ID".
  const Case cases[] = {
      {[&] { zub::arg::Get<Int64>(*h, "count"); }, "arg.gets: type of 'count' is 'int', not 'int64'"},
      {[&] { zub::arg::Gets<Int>(*h, "ID"); }, "arg.gets: type of 'id' is 'int64', not 'int'"},
      {[&] { zub::arg::Get<bool>(*h, "repo"); }, "arg.gets: type of 'repo' is 'string', not 'bool'"},
      {[&] { zub::arg::GetCSV<std::string>(*h, "count"); },
       "arg.gets: type of 'count' is 'int', not 'string'"},
  };
  for (const auto& c : cases) {
    try {
      c.get();
      // Reached only if the getter returned normally.
      ADD_FAILURE() << "no exception, wanted " << c.want;
    } catch (const dyn::Error& e) {
      EXPECT_EQ(e.Message(), c.want);
      EXPECT_FALSE(e.Stack().empty());
    }
  }
}

TEST(ArgsAccess, CommaLists) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  // Splitting keeps empty fields and spaces ("a,,b," gives four items, the last one empty), while
  // an empty string gives no items at all.
  const Case cases[] = {
      {"a,b", {"a", "b"}},       {"a,", {"a", ""}}, {"a,,b,", {"a", "", "b", ""}},
      {" a , b", {" a ", " b"}}, {"", {}},
  };
  for (const auto& c : cases) {
    auto h = zub::arg::Acquire();
    h->Set("tags", {dyn::Value(c.value)});
    auto [list, err] = zub::arg::GetCSV<std::string>(*h, "tags");
    EXPECT_FALSE(err) << c.value;
    EXPECT_EQ(list, c.want) << c.value;
  }
  auto h = zub::arg::Acquire();
  EXPECT_TRUE(zub::arg::GetCSV<std::string>(*h, "absent").first.empty());
  h->Set("ids", {dyn::Value("1,0x10,x")});
  // The single unparsable item "x" fails the whole list: the vector comes back empty and the error
  // quotes the item.
  auto [ids, err] = zub::arg::GetCSV<Int>(*h, "ids");
  EXPECT_TRUE(ids.empty());
  EXPECT_NE(err.Message().find("\"x\""), std::string::npos) << err.Message();
  h->Set("ids", {dyn::Value("1,0x10")});
  // "0x10" parses as hexadecimal, giving 16.
  EXPECT_EQ(zub::arg::GetCSV<Int>(*h, "ids").first, (std::vector<Int>{1, 16}));
}

TEST(ArgsText, ValuesWinOverExtrasAndNamesAreSorted) {
  auto h = zub::arg::Acquire();
  h->SetExtras({{"debug", {"1"}}, {"repo", {"extra"}}, {"z", {"<&>"}}});
  h->Set("repo", {dyn::Value("fw")});
  h->Set("count", {ofInt(30)});
  h->Set("desc", {dyn::Value(false)});
  EXPECT_EQ(h->String(),
            R"({"count":[30],"debug":["1"],"desc":[false],"repo":["fw"],"z":["\u003c\u0026\u003e"]})");
  auto empty = zub::arg::Acquire();
  EXPECT_EQ(empty->String(), "{}");
}

TEST(ArgsPool, ReleasedContainersComeBackEmpty) {
  const std::size_t before = zub::arg::Outstanding();
  Args* first = nullptr;
  {
    auto h = zub::arg::Acquire();
    first = h.get();
    h->Set("a", {dyn::Value(1)});
    h->SetExtras({{"x", {"1"}}});
    h->Context()["k"] = dyn::Value("v");
    h->WithLocalizer(zub::internal::NewLocalizer("en"));
    EXPECT_EQ(zub::arg::Outstanding(), before + 1);
  }
  EXPECT_EQ(zub::arg::Outstanding(), before);
  auto again = zub::arg::Acquire();
  // The pool hands back the same object, with values, extras, context and localizer all cleared.
  EXPECT_EQ(again.get(), first);
  EXPECT_FALSE(again->Has("a"));
  EXPECT_EQ(again->Extras(), nullptr);
  EXPECT_TRUE(again->Context().empty());
  EXPECT_EQ(again->Localizer(), nullptr);
  // Release returns the container early and sets the handle itself to null, so the count falls
  // back to its starting value.
  zub::arg::Release(again);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(zub::arg::Outstanding(), before);
}

}  // namespace
