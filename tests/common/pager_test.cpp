/*
 * Tests common::Pager against a SQLite file filled with 45 builds. Raw request texts are first
 * checked by a zub GET handler carrying the pager's declared parameters, and GetPager then builds
 * a pager from the checked arguments. Query runs through a pagertest::Recorder, which keeps each
 * statement and its arguments in order, so the tests can check the count statement, the
 * LIMIT/OFFSET window, the ORDER BY and the total. Other tests cover CountMemo, which reuses a
 * count until the commit number changes or the count grows old, as well as the sort marks put into
 * a table header and the JSON form of a page.
 */
#include "common/pager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dyn/json.h"
#include "pagertest.h"
#include "zub/handler/handler.h"

namespace {

using pagertest::Call;
using Texts = std::vector<std::string>;

// Maps the public sort keys to columns; only "created" names a column other than itself.
const std::map<std::string, std::string> sortColumns = {
    {"created", "created_at"}, {"repo", "repo"}, {"branch", "branch"}};

// Unknown keys pass through as column names, and a missing direction means ascending: ("created",
// true) gives {"created_at", true}, and ("status", nullopt) gives {"status", false}.
common::Order sortFunc(const std::string& key, std::optional<bool> desc) {
  const auto it = sortColumns.find(key);
  return {it == sortColumns.end() ? key : it->second, desc.value_or(false)};
}

// The declaration of a task list: 20 a page, newest first.
common::Pager taskList() {
  // The first sort key, "created", becomes the declared default for sort, and WithOrderDesc(true)
  // makes "true" the default for desc.
  return common::NewPager(20).WithSortKeys({"created", "repo", "branch"}).WithOrderDesc(true);
}

// A request's arguments as the framework leaves them after checking the
// texts against the declared paging parameters.
struct Request {
  zub::arg::Handle args = zub::arg::Acquire();
  // The handler's messages for texts it refused; when this is empty, args holds the typed values.
  std::vector<zub::param::ParametricMessage> refusal;
};

// A fresh GET handler receives each declared parameter, then ValidateArgs fills r.args and returns
// any refusals. This is the path a real request takes before GetPager sees its arguments.
Request validate(const common::Pager& declared, zub::arg::RawArgs raw) {
  auto handler = zub::handler::GET();
  for (const auto& p : declared.Params()) handler->WithParams(p);
  Request r;
  r.refusal = handler->ValidateArgs(std::move(raw), *r.args);
  return r;
}

// One page as a client sees it, and the statements that made it.
struct Page {
  std::int64_t total = 0;
  // Whether Query returned rows to read at all; when the count finds nothing it returns none.
  bool cursor = false;
  sqon::Records rows;
  std::vector<Call> calls;

  std::vector<std::int64_t> ids() const {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.Int("id"));
    return out;
  }
};

Page run(common::Pager& pager, sqon::Operator& db, std::string_view sql, const sqon::Args& args) {
  pagertest::Recorder rec(db);
  Page page;
  // The recorder stands between the pager and the database, so calls lists the count statement
  // first and the rows statement after it.
  sqon::Rows rows = pager.Query(rec, sql, args);
  page.cursor = static_cast<bool>(rows);
  // The callback returns true to keep fetching until every row of the page has been read.
  sqon::FetchRow(rows, [&](sqon::Record r) {
    page.rows.push_back(std::move(r));
    return true;
  });
  // Total is read after Query, because the count is taken inside Query.
  page.total = pager.Total();
  page.calls = rec.calls;
  return page;
}

// Ids from `first` downwards, `n` of them.
std::vector<std::int64_t> idsDown(std::int64_t first, std::int64_t n) {
  // idsDown(45, 3) gives {45, 44, 43}. The expected pages are descending ids, which is the order
  // created_at DESC yields on the filled rows.
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < n; ++i) out.push_back(first - i);
  return out;
}

class PagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = sqon::sqlite::MustConnect((dir.path() / "builds.db").string());
    // The cases rely on these 45 rows, 15 in each of the repositories r0, r1 and r2.
    pagertest::fillBuilds(*db, 45);
  }

  // The task list for a request with these texts.
  Page list(zub::arg::RawArgs raw, std::string_view sql, const sqon::Args& args) {
    Request req = validate(taskList(), std::move(raw));
    // front() is evaluated only when the expectation fails, and at that point refusal is not
    // empty.
    EXPECT_TRUE(req.refusal.empty()) << req.refusal.front().Text;
    common::Pager pager = common::GetPager(*req.args).WithSortFunc(sortFunc);
    return run(pager, *db, sql, args);
  }

  pagertest::TempDir dir;
  std::shared_ptr<sqon::sqlite::DB> db;
};

// Lists through a count memo on the fixture's database, as the task list does.
class CountMemoTest : public PagerTest {
 protected:
  common::CountMemo memoOf(std::chrono::steady_clock::duration maxAge, std::size_t capacity = 256) {
    // The memo asks this handle for its commit number; capturing the shared_ptr by copy keeps the
    // database alive for as long as the memo exists.
    return common::CountMemo([db = db] { return db->Commits(); }, maxAge, capacity);
  }
  Page list(common::CountMemo& memo, const std::string& repo) {
    Request req = validate(taskList(), {});
    common::Pager pager = common::GetPager(*req.args).WithSortFunc(sortFunc).WithCountMemo(&memo);
    return run(pager, *db, "SELECT id FROM builds WHERE repo=?", {repo});
  }
  static bool counted(const Page& page) {
    // A memo hit skips the count, leaving the rows statement as the first call.
    return !page.calls.empty() && page.calls[0].sql.starts_with("SELECT COUNT(*)");
  }
};

TEST_F(CountMemoTest, ACountIsTakenAgainAfterEveryCommitOfThisProcess) {
  common::CountMemo memo = memoOf(std::chrono::hours(1));
  EXPECT_TRUE(counted(list(memo, "r0")));
  const Page again = list(memo, "r0");
  EXPECT_FALSE(counted(again)) << "unchanged: the remembered count";
  EXPECT_EQ(again.total, 15);
  // Only the rows statement ran.
  EXPECT_EQ(again.calls.size(), 1u);

  EXPECT_TRUE(counted(list(memo, "r1"))) << "other arguments, another count";
  EXPECT_EQ(list(memo, "r1").total, 15);

  // The insert commits on this handle, which moves the commit number, so the next list counts
  // again; all 16 rows fit in one page of 20.
  sqon::Exec(*db, "INSERT INTO builds(repo, branch, created_at) VALUES('r0', 'b0', '2030-01-01 00:00:00')");
  Page afterInsert = list(memo, "r0");
  EXPECT_TRUE(counted(afterInsert));
  EXPECT_EQ(afterInsert.total, 16);
  EXPECT_EQ(afterInsert.ids().size(), 16u);

  // A write that changes nothing the list shows still commits: counted again.
  sqon::Exec(*db, "UPDATE builds SET memo='x' WHERE id=1");
  EXPECT_TRUE(counted(list(memo, "r0")));
  sqon::Exec(*db, "DELETE FROM builds WHERE repo='r0'");
  EXPECT_EQ(list(memo, "r0").total, 0);
}

TEST_F(CountMemoTest, AnotherProcessWritesAreSeenOnceTheCountIsOld) {
  // Another connection's writes do not change this handle's commit number, so only the 200ms age
  // can make the memo count again.
  common::CountMemo memo = memoOf(std::chrono::milliseconds(200));
  EXPECT_EQ(list(memo, "r2").total, 15);
  // Another handle on the file stands for another process.
  auto other = sqon::sqlite::MustConnect((dir.path() / "builds.db").string());
  sqon::Exec(*other, "DELETE FROM builds WHERE id IN (SELECT id FROM builds WHERE repo='r2' LIMIT 5)");
  // Waited for with a generous deadline: the first answer that shows the
  // write is a fresh count.
  Page page = list(memo, "r2");
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       page.total != 10 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    page = list(memo, "r2");
  }
  EXPECT_TRUE(counted(page));
  EXPECT_EQ(page.total, 10);
}

TEST_F(CountMemoTest, AFullMemoStillAnswersEveryCountRight) {
  // Capacity 2 against four keys per round forces entries out, yet every total must still come out
  // right.
  common::CountMemo memo = memoOf(std::chrono::hours(1), 2);
  for (int round = 0; round < 3; ++round) {
    for (const char* repo : {"r0", "r1", "r2", "none"}) {
      SCOPED_TRACE(std::string(repo) + " round " + std::to_string(round));
      EXPECT_EQ(list(memo, repo).total, std::string(repo) == "none" ? 0 : 15);
    }
  }
}

TEST(CountMemo, WithoutACommitNumberEveryListIsCounted) {
  int counts = 0;
  // With no commit number there is nothing to compare against, so Get runs the count each time: it
  // returns 1, 2 and then 3.
  common::CountMemo memo([] { return std::nullopt; }, std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(memo.Get("k", [&] { return ++counts; }), i + 1);
}

// The count replaces the select list up to the first whole-word FROM and keeps the rest verbatim,
// after trimming outer white space. A single DISTINCT column becomes COUNT(DISTINCT column), and a
// GROUP BY statement is wrapped whole as a subquery aliased t.
TEST_F(PagerTest, CountStatementFollowsTheShapeOfTheSelect) {
  struct Case {
    const char* name;
    std::string sql;
    sqon::Args args;
    std::string count;
    std::int64_t total;
  };
  const std::string grouped = "SELECT repo, COUNT(*) AS n FROM builds GROUP BY repo";
  const std::string groupedLower = "select branch from builds group by branch";
  const std::string groupedLines = "SELECT repo\nFROM builds\nGROUP\n  BY repo";
  const Case cases[] = {
      {"plain, with a filter",
       "SELECT id, repo FROM builds WHERE repo=?",
       {"r1"},
       "SELECT COUNT(*) FROM builds WHERE repo=?",
       15},
      {"surrounding white space, lower case",
       "\n  select id from builds where branch=?  \n",
       {"b0"},
       "SELECT COUNT(*) from builds where branch=?",
       22},
      {"written over lines",
       "SELECT\n  id,\n  repo\nFROM\n  builds\nWHERE id<=?",
       {dyn::Value(10)},
       "SELECT COUNT(*) FROM\n  builds\nWHERE id<=?",
       10},
      {"distinct", "SELECT DISTINCT repo FROM builds", {}, "SELECT COUNT(DISTINCT repo) FROM builds", 3},
      {"distinct, lower case",
       "select distinct  branch from builds",
       {},
       "SELECT COUNT(DISTINCT branch) from builds",
       2},
      {"group by", grouped, {}, "SELECT COUNT(*) FROM (" + grouped + ") t", 3},
      {"group by, lower case", groupedLower, {}, "SELECT COUNT(*) FROM (" + groupedLower + ") t", 2},
      {"group by across lines", groupedLines, {}, "SELECT COUNT(*) FROM (" + groupedLines + ") t", 3},
      {"from inside a name is no FROM",
       "SELECT id AS from_id FROM builds WHERE id>?",
       {dyn::Value(40)},
       "SELECT COUNT(*) FROM builds WHERE id>?",
       5},
      {"first FROM wins",
       "SELECT id FROM builds WHERE repo IN (SELECT repo FROM builds WHERE id=?)",
       {dyn::Value(1)},
       "SELECT COUNT(*) FROM builds WHERE repo IN (SELECT repo FROM builds WHERE id=?)",
       15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A page size of 0 means no window: the rows statement runs unchanged, with no ORDER BY, LIMIT
    // or OFFSET.
    common::Pager whole = common::NewPager(0);
    const Page page = run(whole, *db, c.sql, c.args);
    ASSERT_EQ(page.calls.size(), 2u);
    EXPECT_EQ(page.calls[0].sql, c.count);
    EXPECT_EQ(page.calls[0].args, pagertest::describe(c.args));
    EXPECT_EQ(page.total, c.total);
    // Without a window the statement runs as given and yields exactly the
    // counted rows.
    EXPECT_EQ(page.calls[1].sql, c.sql);
    EXPECT_EQ(static_cast<std::int64_t>(page.rows.size()), c.total);
  }
}

TEST_F(PagerTest, OnlySelectWithFromIsAccepted) {
  // Refused shapes include statements other than SELECT, a SELECT missing its FROM, a SELECT with
  // nothing before FROM, the empty text and a WITH prefix.
  for (const char* sql :
       {"DELETE FROM builds", "UPDATE builds SET memo='x' WHERE id IN (SELECT id FROM builds)", "SELECT 1",
        "SELECT id FROM", "SELECT FROM builds", "", "WITH x AS (SELECT id FROM builds) SELECT id FROM x"}) {
    SCOPED_TRACE(sql);
    common::Pager pager = taskList();
    pagertest::Recorder rec(*db);
    try {
      pager.Query(rec, sql, sqon::Args{});
      ADD_FAILURE() << "no failure raised";
    } catch (const dyn::Error& e) {
      EXPECT_EQ(e.Message(), "Pager.Query: unsupported SQL statement");
    }
    // The refusal comes before anything runs, so the recorder holds no statement.
    EXPECT_TRUE(rec.calls.empty());
  }
  // Still 45 rows: neither the DELETE nor the UPDATE reached the database.
  EXPECT_EQ(sqon::QueryRow(*db, "SELECT COUNT(*) AS n FROM builds")->Int("n"), 45);
}

// LIMIT is the page size, and OFFSET is (page-1)*limit: page 3 at 20 gives offset 40, which leaves
// ids 5 down to 1. The product of the largest page and 1000 is held at int64 max, so that page is
// empty.
TEST_F(PagerTest, PageWindowFollowsTheFilterArguments) {
  constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    zub::arg::RawArgs raw;
    std::vector<std::int64_t> ids;
    std::int64_t limit, offset;
  };
  const Case cases[] = {
      {"no arguments: the 20 newest", {}, idsDown(45, 20), 20, 0},
      {"second page", {{"page", {"2"}}}, idsDown(25, 20), 20, 20},
      {"last page is partial", {{"page", {"3"}}, {"limit", {"20"}}}, idsDown(5, 5), 20, 40},
      {"odd page size", {{"page", {"2"}}, {"limit", {"7"}}}, idsDown(38, 7), 7, 7},
      {"one page holds all", {{"limit", {"1000"}}}, idsDown(45, 45), 1000, 0},
      {"beyond the last page", {{"page", {"4"}}}, {}, 20, 60},
      {"offset beyond int64", {{"page", {"9223372036854775807"}}, {"limit", {"1000"}}}, {}, 1000, int64Max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter argument "1" must come before the window's limit and offset in the bound
    // arguments.
    const Page page = list(c.raw, "SELECT id FROM builds WHERE id>=?", {"1"});
    EXPECT_EQ(page.total, 45);
    // A cursor is returned even for an empty page beyond the end, because the count found rows.
    EXPECT_TRUE(page.cursor);
    EXPECT_EQ(page.ids(), c.ids);
    ASSERT_EQ(page.calls.size(), 2u);
    EXPECT_EQ(page.calls[1].sql,
              "SELECT id FROM builds WHERE id>=? ORDER BY created_at DESC LIMIT ? OFFSET ?");
    EXPECT_EQ(page.calls[1].args,
              (Texts{"string:1", "int64:" + std::to_string(c.limit), "int64:" + std::to_string(c.offset)}));
  }
}

TEST_F(PagerTest, NoMatchRunsOnlyTheCount) {
  const Page page = list({}, "SELECT id FROM builds WHERE repo=?", {"none"});
  EXPECT_EQ(page.total, 0);
  // With a total of 0, the rows statement is skipped and no cursor is returned.
  EXPECT_FALSE(page.cursor);
  ASSERT_EQ(page.calls.size(), 1u);
  EXPECT_EQ(page.calls[0].sql, "SELECT COUNT(*) FROM builds WHERE repo=?");
  EXPECT_EQ(common::ToJSON(common::Paginated{page.total, {}, page.rows}),
            R"({"head":[],"list":[],"total":0})");
}

TEST_F(PagerTest, SortKeyChoosesTheMappedColumnAndDirection) {
  struct Case {
    const char* name;
    zub::arg::RawArgs raw;
    std::string orderBy;
    std::string firstRepo, lastRepo;  // of the first page of 20; 15 rows per repository
  };
  // A desc text of "" reads as true and "f" as false; "1" reads as true.
  const Case cases[] = {
      {"default: created descending", {}, " ORDER BY created_at DESC", "r0", "r2"},
      {"repo ascending", {{"sort", {"repo"}}, {"desc", {"false"}}}, " ORDER BY repo", "r0", "r1"},
      {"repo descending", {{"sort", {"repo"}}, {"desc", {"1"}}}, " ORDER BY repo DESC", "r2", "r1"},
      {"empty desc text means true", {{"sort", {"branch"}}, {"desc", {""}}}, " ORDER BY branch DESC", "", ""},
      {"created ascending", {{"sort", {"created"}}, {"desc", {"f"}}}, " ORDER BY created_at", "r1", "r2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Page page = list(c.raw, "SELECT id, repo FROM builds", {});
    ASSERT_EQ(page.calls.size(), 2u);
    EXPECT_EQ(page.calls[1].sql, "SELECT id, repo FROM builds" + c.orderBy + " LIMIT ? OFFSET ?");
    ASSERT_EQ(page.rows.size(), 20u);
    // Sorting by branch fixes no order of repositories, so the repository check is skipped for
    // that case.
    if (!c.firstRepo.empty()) {
      EXPECT_EQ(page.rows.front().Str("repo"), c.firstRepo);
      EXPECT_EQ(page.rows.back().Str("repo"), c.lastRepo);
    }
  }
}

TEST_F(PagerTest, ClientsChooseOnlyAmongTheDeclaredKeys) {
  // Keys are compared exactly as declared, so a column name, an injected text and "REPO" are each
  // refused with the same pair of messages.
  for (const char* key : {"status", "created_at", "id; DROP TABLE builds", "REPO"}) {
    SCOPED_TRACE(key);
    const Request req = validate(taskList(), {{"sort", {key}}});
    ASSERT_EQ(req.refusal.size(), 2u);
    EXPECT_EQ(req.refusal[0],
              (zub::param::ParametricMessage{"one of: %s", {dyn::Value("'created', 'repo', 'branch'")}}));
    EXPECT_EQ(req.refusal[1].Text, "value (%[2]v) is not allowed (arg: %[1]s)");
  }

  // The client's own list of keys only changes which columns are marked.
  Request req = validate(taskList(), {{"sort", {"repo"}}, {"sort.keys", {"status,memo"}}});
  ASSERT_TRUE(req.refusal.empty());
  common::Pager pager = common::GetPager(*req.args).WithSortFunc(sortFunc);
  const Page page = run(pager, *db, "SELECT id FROM builds", {});
  EXPECT_EQ(page.calls[1].sql, "SELECT id FROM builds ORDER BY repo DESC LIMIT ? OFFSET ?");
  // The client's sort.keys names status and memo, so status gets the mark and repo does not, even
  // though repo is the chosen sort.
  sqon::Records head = {{{"id", "repo"}}, {{"id", "status"}}};
  pager.UpdateSortHeader(head);
  EXPECT_FALSE(head[0].Has("sortable"));
  EXPECT_EQ(head[1].Str("sortable"), "true");
}

// With no sort function, the key itself becomes the ORDER BY text; plain and dotted names are
// accepted, and anything else raises an error after the count.
TEST_F(PagerTest, KeyWithoutSortFunctionMustBeAColumnName) {
  struct Case {
    const char* key;
    std::string orderBy;  // empty: refused
  };
  const Case cases[] = {
      {"repo", " ORDER BY repo"},        {"builds.created_at", " ORDER BY builds.created_at"},
      {"id DESC, (SELECT 1)", ""},       {"repo; DROP TABLE builds", ""},
      {"(CASE WHEN 1 THEN id END)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Filled by hand, as code that skipped the declared parameters would.
    zub::arg::Handle args = zub::arg::Acquire();
    args->Set("sort", {dyn::Value(c.key)});
    args->Set("limit", {zub::param::ToValue(zub::param::Int64{10})});
    common::Pager pager = common::GetPager(*args);
    if (!c.orderBy.empty()) {
      const Page page = run(pager, *db, "SELECT id FROM builds", {});
      EXPECT_EQ(page.calls[1].sql, "SELECT id FROM builds" + c.orderBy + " LIMIT ? OFFSET ?");
      continue;
    }
    pagertest::Recorder rec(*db);
    try {
      pager.Query(rec, "SELECT id FROM builds", sqon::Args{});
      ADD_FAILURE() << "no failure raised";
    } catch (const dyn::Error& e) {
      EXPECT_EQ(e.Message(), std::string("Pager.Query: invalid sort key '") + c.key + "'");
    }
    // The count runs before the key is checked, so exactly one statement was recorded.
    EXPECT_EQ(rec.calls.size(), 1u) << "only the count may run";
  }
}

TEST_F(PagerTest, FailuresOfEitherStatementAreRaised) {
  pagertest::LogCapture log;
  common::Pager counted = taskList();
  // A missing table makes the count itself fail.
  EXPECT_THROW(counted.Query(*db, "SELECT id FROM nowhere", sqon::Args{}), dyn::Error);

  // The rows statement fails after a good count: its error comes through
  // unchanged and without the statement's diagnostic lines.
  Request req = validate(taskList(), {});
  // Mapping every key to a missing column lets the count succeed and makes the rows statement
  // fail.
  common::Pager pager = common::GetPager(*req.args).WithSortFunc([](const std::string&, std::optional<bool>) {
    return common::Order{"no_such_column", false};
  });
  try {
    pager.Query(*db, "SELECT id FROM builds", sqon::Args{});
    ADD_FAILURE() << "no failure raised";
  } catch (const dyn::Error& e) {
    EXPECT_EQ(e.Message(), "no such column: no_such_column");
  }
  // The total from the successful count stays available after the rows statement failed.
  EXPECT_EQ(pager.Total(), 45);
  EXPECT_TRUE(log.Writes().empty());
}

// name|type|default|rules|help, with "-" for no default.
std::string describe(const zub::param::Param& p) {
  // The line takes the form name|type|default|rules|help[|required]: rule and help paragraphs each
  // end with ";", and "-" stands for no default.
  std::string out = p.Name() + "|" + std::string(p.Type()) + "|" + p.Default().value_or("-") + "|";
  for (const auto& rule : p.Rules({}))
    for (const auto& paragraph : rule) out += paragraph + ";";
  out += "|";
  for (const auto& paragraph : p.Help({})) out += paragraph + ";";
  if (p.Required()) out += "|required";
  return out;
}

// page and limit are always declared, with limit's default taken from NewPager. sort, desc and
// sort.keys are declared only when there are sort keys, and desc has a default only after
// WithOrderDesc.
TEST(PagerParams, DeclaresThePagingParameters) {
  struct Case {
    const char* name;
    common::Pager pager;
    Texts params;
  };
  const Texts paging20 = {"page|int64|1|最小为1的整数;|返回的页码;",
                          "limit|int64|20|1~1000之间的整数;|每页返回条数;"};
  const Case cases[] = {
      {"task list",
       taskList(),
       {paging20[0], paging20[1], "sort|string|created|one of: 'created', 'repo', 'branch';|排序字段名;",
        "desc|bool|true||是否逆序排序;", "sort.keys|string|created,repo,branch||"}},
      {"no sort keys", common::NewPager(50), {paging20[0], "limit|int64|50|1~1000之间的整数;|每页返回条数;"}},
      {"direction never set",
       common::NewPager(20).WithSortKeys({"name"}),
       {paging20[0], paging20[1], "sort|string|name|one of: 'name';|排序字段名;",
        "desc|bool|-||是否逆序排序;", "sort.keys|string|name||"}},
      {"ascending by default",
       common::NewPager(20).WithOrderDesc(false).WithSortKeys({"a", "b"}),
       {paging20[0], paging20[1], "sort|string|a|one of: 'a', 'b';|排序字段名;",
        "desc|bool|false||是否逆序排序;", "sort.keys|string|a,b||"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Texts got;
    for (const auto& p : c.pager.Params()) got.push_back(describe(*p));
    EXPECT_EQ(got, c.params);
  }
}

TEST(PagerParams, ArgumentsOutsideTheRulesNeverReachThePager) {
  struct Case {
    zub::arg::RawArgs raw;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {{{"page", {"0"}}}, "最小为1的整数"},
      {{{"page", {"-3"}}}, "最小为1的整数"},
      {{{"limit", {"0"}}}, "1~1000之间的整数"},
      {{{"limit", {"1001"}}}, "1~1000之间的整数"},
      {{{"page", {"two"}}}, "argument '%[1]s' is not valid (%[2]v)"},
      {{{"desc", {"yes"}}}, "argument '%[1]s' is not valid (%[2]v)"},
      {{{"page", {"1"}}, {"limit", {"1"}}}, ""},
      {{{"limit", {"1000"}}, {"sort", {"branch"}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Request req = validate(taskList(), c.raw);
    // Only the first refusal's text is compared, and an empty message means the texts were
    // accepted.
    EXPECT_EQ(req.refusal.empty() ? "" : req.refusal.front().Text, c.message);
  }
}

// The task list's header: ten columns, three of them sort keys.
sqon::Records taskHeader() {
  sqon::Records head;
  for (const char* id :
       {"id", "repo", "branch", "commit", "args", "memo", "created", "started", "finished", "status"})
    head.push_back({{"id", id}, {"name", id}});
  return head;
}

// id=sortable/order for every column that has either.
Texts marks(const sqon::Records& head) {
  // Each entry reads id=sortable/order: "created=true/-1" is a sort key sorted descending, and a
  // missing value shows as empty.
  Texts out;
  for (const auto& column : head) {
    if (column.Has("sortable") || column.Has("order"))
      out.push_back(column.Str("id") + "=" + column.Str("sortable") + "/" + column.Str("order"));
  }
  return out;
}

// The order mark is -1 for the chosen key when descending, 1 when ascending and 0 for the other
// sort keys.
TEST(UpdateSortHeader, MarksTheSortKeysAndTheChosenOrder) {
  struct Case {
    const char* name;
    common::Pager declared;
    zub::arg::RawArgs raw;
    Texts marks;
  };
  const Case cases[] = {
      {"default: created descending", taskList(), {}, {"repo=true/0", "branch=true/0", "created=true/-1"}},
      {"repo ascending",
       taskList(),
       {{"sort", {"repo"}}, {"desc", {"false"}}},
       {"repo=true/1", "branch=true/0", "created=true/0"}},
      {"no direction declared nor sent",
       common::NewPager(20).WithSortKeys({"created", "repo", "branch"}),
       {{"sort", {"branch"}}},
       {"repo=true/0", "branch=true/1", "created=true/0"}},
      {"no sort keys", common::NewPager(20), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Request req = validate(c.declared, c.raw);
    ASSERT_TRUE(req.refusal.empty());
    const common::Pager pager = common::GetPager(*req.args);
    sqon::Records head = taskHeader();
    sqon::Records& marked = pager.UpdateSortHeader(head);
    // UpdateSortHeader returns the same vector it was given, now updated.
    EXPECT_EQ(&marked, &head);
    EXPECT_EQ(marks(head), c.marks);
  }
}

TEST(UpdateSortHeader, StaleMarksAndColumnsWithoutTextIdsAreLeftUnmarked) {
  zub::arg::Handle args = zub::arg::Acquire();
  args->Set("sort", {dyn::Value("repo")});
  // The empty entry and "7" in sort.keys match no column, because only text ids are compared
  // against the keys.
  args->Set("sort.keys", {dyn::Value("repo,,7")});
  const common::Pager pager = common::GetPager(*args);
  sqon::Records head = {
      {{"id", "status"}, {"sortable", "true"}},  // marked by someone before
      {{"name", "no id"}},
      {{"id", sqon::Value(7)}},
      {{"id", "repo"}, {"width", 90}},
  };
  // The stale sortable mark on status is removed, the non-text id 7 stays unmarked, and repo keeps
  // its width next to its new marks.
  pager.UpdateSortHeader(head);
  EXPECT_EQ(
      sqon::ToJSON(head),
      R"([{"id":"status"},{"name":"no id"},{"id":7},{"id":"repo","order":"1","sortable":"true","width":90}])");
}

TEST(Paginated, JsonFormAlwaysHasItsThreeMembers) {
  struct Case {
    const char* name;
    common::Paginated page;
    std::string json;
  };
  const Case cases[] = {
      {"empty", {}, R"({"head":[],"list":[],"total":0})"},
      {"negative total", {-5, {}, {}}, R"({"head":[],"list":[],"total":0})"},
      {"beyond the last page",
       {45, {{{"id", "repo"}}}, {}},
       R"({"head":[{"id":"repo"}],"list":[],"total":45})"},
      {"rows",
       {2,
        {{{"id", "repo"}, {"sortable", "true"}, {"order", "-1"}}},
        {{{"repo", "a<b>&c"}, {"id", 1}, {"log", false}, {"memo", nullptr}}, {}}},
       R"({"head":[{"id":"repo","order":"-1","sortable":"true"}],)"
       R"("list":[{"id":1,"log":false,"memo":null,"repo":"a\u003cb\u003e\u0026c"},{}],"total":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::ToJSON(c.page), c.json);
    // ToDyn followed by dyn::ToJSON must give exactly the same text as common::ToJSON.
    EXPECT_EQ(dyn::ToJSON(c.page.ToDyn()), c.json);
  }
}

}  // namespace
