// Build tasks over the real server: creation with its checks in order, the
// list with filters, sorting and paging, show, cancel, delete with its files,
// and the status catalogue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "fixture.h"
#include "statement_log.h"

namespace handlertest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Counts every row of the table, rows of other tests included, so the tests compare a count taken
// before with one taken after, never against a fixed number.
std::int64_t rowCount() {
  return sqon::QueryRow(Host::DB(), "SELECT COUNT(*) AS n FROM builds")->Int("n");
}

// A row written straight into the table; the manager never hears of it.
std::int64_t insertRow(const std::string& repo, const std::string& branch, const std::string& status,
                       const std::string& created, const std::string& logPath = "",
                       const std::string& artifactDir = "", const std::string& trigger = "manual") {
  // Empty log and artifact paths are bound as an empty std::optional rather than as an empty
  // string, so such a row has no stored files. The commit hash is always the fixed "abc1234", and
  // commit_msg, memo and args are left out, so Show sees them unset.
  auto r = sqon::Exec(
      Host::DB(),
      "INSERT INTO builds(repo,branch,commit_hash,status,created_at,log_path,artifact_dir,trigger) "
      "VALUES(?,?,?,?,?,?,?,?)",
      repo, branch, std::string("abc1234"), status, created,
      logPath.empty() ? std::optional<std::string>() : logPath,
      artifactDir.empty() ? std::optional<std::string>() : artifactDir, trigger);
  // The id of the new row is what the tests put into request paths through path() below.
  return sqon::LastInsertId(r);
}

// Builds the API path of one task, e.g. path(7) gives "/api/builds/7" and path(7, "/cancel") gives
// "/api/builds/7/cancel".
std::string path(std::int64_t id, const std::string& tail = "") {
  return "/api/builds/" + std::to_string(id) + tail;
}

// Every accepted spelling of a commit must end up stored as the hash that "git rev-parse --short"
// prints, with that commit's subject, and the build must then run to success against it.
TEST(Create, ByFullHashShortHashAndTagStoresTheAbbreviatedHash) {
  struct Case {
    std::string branch;
    std::string commit;
    std::string wantHash;
    std::string wantMsg;
  };
  // The full hash of main~2 is used whole and cut to nine characters, so both spellings are shown
  // to resolve to one stored abbreviation.
  const std::string full = git(Host::Fw(), {"rev-parse", "main~2"});
  const std::string feature = git(Host::Fw(), {"rev-parse", "--short", "feature/x"});
  const Case cases[] = {
      {"main", full, git(Host::Fw(), {"rev-parse", "--short", full}), "commit 33"},
      {"main", full.substr(0, 9), git(Host::Fw(), {"rev-parse", "--short", full}), "commit 33"},
      {"main", "v1.0", git(Host::Fw(), {"rev-parse", "--short", "v1.0"}), "commit 1"},
      // The commit need not lie on the branch.
      {"dev", feature, feature, "feature work"},
      {"feature/x", "feature/x", feature, "feature work"},
  };
  for (const auto& c : cases) {
    // The arguments are branch, commit, args and memo; the memo names the commit so each case's
    // row can be told apart.
    const auto id = CreateTask(c.branch, c.commit, "", "memo of " + c.commit);
    ASSERT_GT(id, 0);
    auto row = sqon::QueryRow(Host::DB(), "SELECT * FROM builds WHERE id=?", id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Str("commit_hash"), c.wantHash) << c.commit;
    EXPECT_EQ(row->Str("commit_msg"), c.wantMsg) << c.commit;
    EXPECT_EQ(row->Str("memo"), "memo of " + c.commit);
    EXPECT_EQ(row->Str("branch"), c.branch);

    // The reply after the build ends must carry the same abbreviated hash as the row, and both the
    // log flag and the artifacts flag must be true after a success.
    auto done = WaitFinal(id);
    EXPECT_EQ(str(done.data(), "status"), "success") << done.body;
    EXPECT_EQ(str(done.data(), "commit"), c.wantHash);
    EXPECT_TRUE(done.data()["log"].GetBool());
    EXPECT_TRUE(done.data()["artifacts"].GetBool());
  }
}

// The reply must expose exactly these fourteen members and must not reveal the stored file
// locations, which are checked by looking for "logs/" and "artifacts/" anywhere in the body.
TEST(Create, ReplyFormHasFourteenMembersAndHidesStoredPaths) {
  const auto id = CreateTask("main", "main", "  --fast  x ", "");
  auto e = WaitFinal(id);
  ASSERT_EQ(e.code(), 200);
  const auto& t = e.data();
  std::set<std::string> members;
  // The names go into a set so the order of members does not matter, while any member added or
  // dropped fails the comparison.
  for (const auto& m : t.GetObject()) members.insert(m.name.GetString());
  EXPECT_EQ(members,
            (std::set<std::string>{"args", "artifacts", "branch", "commit", "commitMsg", "created",
                                   "finished", "id", "log", "memo", "repo", "started", "status", "trigger"}));
  EXPECT_EQ(t["id"].GetInt64(), id);
  EXPECT_EQ(str(t, "args"), "  --fast  x ");  // stored as sent
  EXPECT_EQ(str(t, "memo"), "");
  EXPECT_EQ(str(t, "repo"), "fw");
  EXPECT_EQ(str(t, "trigger"), "manual");
  // Nineteen characters is the length of a time such as "2002-03-01 00:00:00", so both times are
  // set and fully formatted.
  EXPECT_EQ(str(t, "created").size(), 19u);
  EXPECT_EQ(str(t, "finished").size(), 19u);
  EXPECT_EQ(e.body.find("logs/"), std::string::npos) << e.body;
  EXPECT_EQ(e.body.find("artifacts/"), std::string::npos) << e.body;
}

TEST(Create, RefusalsInTheirOrderAndNothingInserted) {
  // This hash names a tree, not a commit, so it must be refused as a commit even though git
  // resolves it.
  const std::string tree = git(Host::Fw(), {"rev-parse", "main^{tree}"});
  struct Case {
    std::vector<std::pair<std::string, std::string>> form;
    int code;
    // The message is matched as a prefix; an empty prefix matches anything, which is why the loop
    // also demands a non-empty message for those cases.
    std::string mesg;  // prefix
  };
  // The checks run in a fixed order: repository, then branch form, then branch existence, then
  // commit. Cases pairing two bad fields prove that order, since only the earlier check's error
  // may appear. The last four cases lack a field or leave commit empty.
  const Case cases[] = {
      {{{"repo", ".."}, {"branch", "main"}, {"commit", "main"}}, 404, "仓库不存在"},
      {{{"repo", "."}, {"branch", "main"}, {"commit", "main"}}, 404, "仓库不存在"},
      {{{"repo", "fw/../fw"}, {"branch", "main"}, {"commit", "main"}}, 404, "仓库不存在"},
      {{{"repo", "plain"}, {"branch", "main"}, {"commit", "main"}}, 404, "仓库不存在"},
      {{{"repo", "nope"}, {"branch", "-x"}, {"commit", "main"}}, 404, "仓库不存在"},  // repository first
      {{{"repo", "fw"}, {"branch", "-x"}, {"commit", "main"}}, 400, "非法分支名"},
      {{{"repo", "fw"}, {"branch", "/main"}, {"commit", "main"}}, 400, "非法分支名"},
      {{{"repo", "fw"}, {"branch", "ma..in"}, {"commit", "nope"}},
       400,
       "非法分支名"},  // branch before commit
      {{{"repo", "fw"}, {"branch", "remote-only"}, {"commit", "main"}}, 404, "分支不存在"},
      {{{"repo", "fw"}, {"branch", "origin/remote-only"}, {"commit", "main"}}, 404, "分支不存在"},
      {{{"repo", "fw"}, {"branch", "Main"}, {"commit", "main"}}, 404, "分支不存在"},
      {{{"repo", "fw"}, {"branch", "v1.0"}, {"commit", "main"}}, 404, "分支不存在"},
      {{{"repo", "fw"}, {"branch", "main"}, {"commit", "nope"}}, 400, "无效的提交号: nope"},
      {{{"repo", "fw"}, {"branch", "main"}, {"commit", "--all"}}, 400, "无效的提交号: --all"},
      {{{"repo", "fw"}, {"branch", "main"}, {"commit", tree}}, 400, "无效的提交号: " + tree},
      {{{"repo", "broken"}, {"branch", "main"}, {"commit", "main"}}, 500, "git branch: "},
      {{{"branch", "main"}, {"commit", "main"}}, 400, ""},
      {{{"repo", "fw"}, {"commit", "main"}}, 400, ""},
      {{{"repo", "fw"}, {"branch", "main"}}, 400, ""},
      {{{"repo", "fw"}, {"branch", "main"}, {"commit", ""}}, 400, ""},
  };
  // A refusal must insert nothing, so the total is compared across the whole loop.
  const auto before = rowCount();
  for (const auto& c : cases) {
    auto e = Post("/api/builds", c.form);
    std::string what;
    for (const auto& [k, v] : c.form) what += k + "=" + v + " ";
    EXPECT_EQ(e.code(), c.code) << what << e.body;
    EXPECT_THAT(e.mesg(), StartsWith(c.mesg)) << what;
    if (c.mesg.empty()) {
      EXPECT_FALSE(e.mesg().empty()) << what;
    }
  }
  EXPECT_EQ(rowCount(), before);
  // A failing git call on the broken repository is written to the service log with the handler,
  // the call and the repository name.
  EXPECT_THAT(ReadFile(Host::ServiceLog()),
              HasSubstr("handleBuildCreate.Branches(repo=broken): git branch: "));
  // A reference that looks like an option never reaches git.
  EXPECT_THAT(ReadFile(Host::GitCalls()), ::testing::Not(HasSubstr("--all")));
}

// Oversized fields are refused before git runs; a field right at its limit
// passes on to the next check (here the unknown commit).
TEST(Create, OversizedFieldsAreRefused) {
  // The memo passes at 1000 characters although it is 3000 bytes, so its bound counts characters.
  // The args and commit bounds are tested with ASCII at 4096 and 256 bytes.
  std::string memoAtLimit;
  for (int i = 0; i < 1000; ++i) memoAtLimit += "备";  // 1000 characters, 3000 bytes
  struct Case {
    std::string name, memo, args, commit;
    std::string mesg;
  };
  // Cases at the limit use the unknown commit "nope", so passing the size check shows up as the
  // next refusal. The 9 MiB memo (9 << 20 = 9437184 bytes) is paired with a valid commit, so only
  // its size can refuse it.
  const Case cases[] = {
      {"memo at the limit", memoAtLimit, "", "nope", "无效的提交号: nope"},
      {"memo over", memoAtLimit + "x", "", "nope", "备注过长（最多 1000 个字符）"},
      {"args at the limit", "", std::string(4096, 'a'), "nope", "无效的提交号: nope"},
      {"args over", "", std::string(4097, 'a'), "nope", "编译参数过长（最多 4096 字节）"},
      {"commit at the limit", "", "", std::string(256, 'c'), "无效的提交号: " + std::string(256, 'c')},
      {"commit over", "", "", std::string(257, 'c'), "提交号过长（最多 256 字节）"},
      {"a 9 MiB memo", std::string(9 << 20, 'm'), "", "main", "备注过长（最多 1000 个字符）"},
  };
  // No refused request may leave a row behind.
  const auto before = rowCount();
  for (const auto& c : cases) {
    auto e =
        Post("/api/builds",
             {{"repo", "fw"}, {"branch", "main"}, {"commit", c.commit}, {"args", c.args}, {"memo", c.memo}});
    EXPECT_EQ(e.code(), 400) << c.name;
    EXPECT_EQ(e.mesg(), c.mesg) << c.name;
  }
  EXPECT_EQ(rowCount(), before);
}

// A JSON body sent with the application/json content type is read with the same fields as a form.
// The build is awaited so it cannot overlap the tests that follow.
TEST(Create, JsonBodyWorksLikeAForm) {
  auto resp = Do(Req("POST", "/api/builds", {{"Content-Type", "application/json"}},
                     R"({"repo": "fw", "branch": "main", "commit": "v1.0", "memo": "json"})"));
  auto e = parse(resp);
  ASSERT_EQ(e.code(), 200) << e.body;
  WaitFinal(e.data()["id"].GetInt64());
}

// 999999 is taken to be no row's id and gives 404. Zero, negative, non-numeric and fractional ids
// are refused as malformed with 400 instead.
TEST(Show, UnknownAndInvalidIds) {
  EXPECT_EQ(Get(path(999999)).mesg(), "任务不存在");
  EXPECT_EQ(Get(path(999999)).code(), 404);
  for (const std::string id : {"0", "-3", "abc", "1.5"}) {
    auto e = Get("/api/builds/" + id);
    EXPECT_EQ(e.code(), 400) << id << ": " << e.body;
  }
}

// A queued row with no stored paths reports false for log and artifacts, and unset start, finish
// and commit message all come back as empty strings.
TEST(Show, WaitingTaskHasNoLogArtifactsOrTimes) {
  const auto id = insertRow("show-repo", "main", "queued", "2001-01-01 00:00:00");
  auto e = Get(path(id));
  ASSERT_EQ(e.code(), 200) << e.body;
  EXPECT_FALSE(e.data()["log"].GetBool());
  EXPECT_FALSE(e.data()["artifacts"].GetBool());
  EXPECT_EQ(str(e.data(), "started"), "");
  EXPECT_EQ(str(e.data(), "finished"), "");
  EXPECT_EQ(str(e.data(), "commitMsg"), "");  // NULL column
}

// "statuses" must reach the catalogue rather than be parsed as a task id, which would give 400.
// The values and their labels come in this fixed order.
TEST(Statuses, CatalogueInOrderAndNeverTheIdEndpoint) {
  auto e = Get("/api/builds/statuses");
  ASSERT_EQ(e.code(), 200) << e.body;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : e.data().GetArray()) got.emplace_back(str(s, "value"), str(s, "label"));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"queued", "排队中"},
                                                                   {"running", "运行中"},
                                                                   {"success", "成功"},
                                                                   {"failed", "失败"},
                                                                   {"cancelled", "已取消"}}));
}

// "lst-a2" begins with "lst-a", so the filter cases on lst-a prove the repo filter matches the
// name exactly. Rows without a trigger argument are "manual".
class List : public ::testing::Test {
 protected:
  // Rows of two repositories of their own, spread over three days.
  static void SetUpTestSuite() {
    insertRow("lst-a", "main", "success", "2002-03-01 00:00:00");
    insertRow("lst-a", "dev", "failed", "2002-03-01 23:59:59", "", "", "push");
    insertRow("lst-b", "main", "success", "2002-03-02 00:00:00", "", "", "schedule");
    insertRow("lst-b", "feature/x", "cancelled", "2002-03-02 12:30:00", "", "", "rebuild");
    insertRow("lst-a", "main", "success", "2002-03-02 23:59:59");
    insertRow("lst-a2", "main", "success", "2002-03-03 00:00:00");
  }

  // total stays -1 unless a 200 reply was parsed, so a failed request cannot pass as an empty
  // page.
  struct Page {
    std::int64_t total = -1;
    std::vector<std::string> created;  // of the list, in order
    Envelope e;
  };
  // Gets one list page and keeps its total and the created time of each row in the order returned.
  static Page list(const std::string& query) {
    Page p;
    p.e = Get("/api/builds?" + query);
    EXPECT_EQ(p.e.code(), 200) << query << ": " << p.e.body;
    if (p.e.code() != 200) return p;
    p.total = p.e.data()["total"].GetInt64();
    for (const auto& t : p.e.data()["list"].GetArray()) p.created.push_back(str(t, "created"));
    return p;
  }
};

// Each expected list is in the order the list returns by default, newest first, and total must
// equal its length because none of these filters reaches past one page.
TEST_F(List, FiltersAndDateBounds) {
  struct Case {
    std::string query;
    std::vector<std::string> created;  // sorted created ascending
  };
  const Case cases[] = {
      {"repo=lst-a", {"2002-03-02 23:59:59", "2002-03-01 23:59:59", "2002-03-01 00:00:00"}},
      {"repo=lst-a&branch=main", {"2002-03-02 23:59:59", "2002-03-01 00:00:00"}},
      {"repo=lst-a&status=failed", {"2002-03-01 23:59:59"}},
      {"branch=feature%2Fx&repo=lst-b", {"2002-03-02 12:30:00"}},
      {"repo=lst-a&trigger=manual", {"2002-03-02 23:59:59", "2002-03-01 00:00:00"}},
      {"repo=lst-a&trigger=push", {"2002-03-01 23:59:59"}},
      {"repo=lst-b&trigger=schedule", {"2002-03-02 00:00:00"}},
      {"repo=lst-b&trigger=rebuild", {"2002-03-02 12:30:00"}},
      {"repo=lst-a&trigger=rebuild", {}},
      // A bare date covers its whole day, both ends included.
      {"repo=lst-a&start=2002-03-02", {"2002-03-02 23:59:59"}},
      {"repo=lst-a&end=2002-03-01", {"2002-03-01 23:59:59", "2002-03-01 00:00:00"}},
      {"repo=lst-b&start=2002-03-02&end=2002-03-02", {"2002-03-02 12:30:00", "2002-03-02 00:00:00"}},
      // A time part is used unchanged.
      {"repo=lst-b&start=2002-03-02+00:00:01", {"2002-03-02 12:30:00"}},
      {"repo=lst-a&end=2002-03-01+23:59:58", {"2002-03-01 00:00:00"}},
      // Values are SQL arguments, never SQL text.
      {"repo=lst-a'+OR+'1'='1", {}},
      {"repo=nobody", {}},
  };
  for (const auto& c : cases) {
    auto p = list(c.query);
    EXPECT_EQ(p.created, c.created) << c.query;
    EXPECT_EQ(p.total, static_cast<std::int64_t>(c.created.size())) << c.query;
  }
}

// Between these dates there are six fixture rows: three of lst-a, one of lst-a2 and two of lst-b.
// Sorting by repo ascending with limit 3 therefore returns the three lst-a rows.
TEST_F(List, SortsByRepoAscendingAndMarksTheHeader) {
  auto p = list("start=2002-03-01&end=2002-03-03&sort=repo&desc=false&limit=3");
  ASSERT_EQ(p.total, 6);
  std::vector<std::string> repos;
  for (const auto& t : p.e.data()["list"].GetArray()) repos.push_back(str(t, "repo"));
  EXPECT_EQ(repos, (std::vector<std::string>{"lst-a", "lst-a", "lst-a"}));

  std::vector<std::string> ids, orders;
  // sortable and order come together or not at all. order is "1" on the column sorted ascending,
  // "0" on the other sortable columns, and "-1" on a descending sort (see the default list below).
  // Only repo, branch and created are sortable.
  for (const auto& h : p.e.data()["head"].GetArray()) {
    ids.push_back(str(h, "id"));
    const bool sortable = h.HasMember("sortable");
    EXPECT_EQ(sortable, h.HasMember("order")) << str(h, "id");
    orders.push_back(sortable ? str(h, "sortable") + ":" + str(h, "order") : "-");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"id", "repo", "branch", "commit", "args", "memo", "created",
                                           "started", "finished", "status"}));
  EXPECT_EQ(orders,
            (std::vector<std::string>{"-", "true:1", "true:0", "-", "-", "-", "true:0", "-", "-", "-"}));
  const auto& head = p.e.data()["head"];
  EXPECT_EQ(str(head[0], "name"), "ID");
  EXPECT_EQ(head[0]["width"].GetInt(), 70);
  EXPECT_FALSE(head[1].HasMember("width"));
  EXPECT_EQ(head[9]["width"].GetInt(), 90);
}

// Six rows at four per page give four, then two, then none. Page 3 still reports total 6, and its
// list is serialized as an empty array.
TEST_F(List, PagingWindowsAndBeyondTheLastPage) {
  auto first = list("start=2002-03-01&end=2002-03-03&limit=4");
  auto second = list("start=2002-03-01&end=2002-03-03&limit=4&page=2");
  auto beyond = list("start=2002-03-01&end=2002-03-03&limit=4&page=3");
  EXPECT_EQ(first.created, (std::vector<std::string>{"2002-03-03 00:00:00", "2002-03-02 23:59:59",
                                                     "2002-03-02 12:30:00", "2002-03-02 00:00:00"}));
  EXPECT_EQ(second.created, (std::vector<std::string>{"2002-03-01 23:59:59", "2002-03-01 00:00:00"}));
  EXPECT_EQ(beyond.total, 6);
  EXPECT_TRUE(beyond.created.empty());
  EXPECT_NE(beyond.e.body.find("\"list\": []"), std::string::npos) << beyond.e.body;
}

// The 25 rows, at seconds 10 to 34, make sure there are more than 20 rows. With no filter, total
// equals the whole table, and the default sort is created descending, so the first row is the
// newest in the table.
TEST_F(List, DefaultIsTheTwentyNewest) {
  for (int i = 0; i < 25; ++i)
    insertRow("lst-many", "main", "success", "2003-01-01 00:00:" + std::to_string(10 + i));
  auto p = list("");
  EXPECT_EQ(p.total, rowCount());
  ASSERT_EQ(p.created.size(), 20u);
  EXPECT_TRUE(std::is_sorted(p.created.rbegin(), p.created.rend())) << p.e.body;
  const auto newest = sqon::QueryRow(Host::DB(), "SELECT MAX(created_at) AS m FROM builds")->Str("m");
  EXPECT_EQ(p.created.front(), newest);
  EXPECT_EQ(str(p.e.data()["head"][6], "order"), "-1");
}

// Counts are remembered between requests: every write must show in the
// next list, whoever made it through the service's database.
TEST_F(List, TotalFollowsEveryWrite) {
  // insertRow writes straight to the database, so an unchanged total here shows the remembered
  // count ignoring writes. Asking twice shows a repeated request agrees with itself.
  const auto total = [] { return list("repo=lst-total").total; };
  const auto first = insertRow("lst-total", "main", "success", "2004-01-01 00:00:00");
  EXPECT_EQ(total(), 1);
  EXPECT_EQ(total(), 1);
  const auto second = insertRow("lst-total", "main", "failed", "2004-01-01 00:00:01");
  EXPECT_EQ(total(), 2);
  EXPECT_EQ(list("repo=lst-total&status=failed").total, 1);
  EXPECT_EQ(Delete(path(second)).code(), 200);
  EXPECT_EQ(total(), 1);
  EXPECT_EQ(list("repo=lst-total&status=failed").total, 0);
  // Moving the row to another repo is an update, not an insert or delete, and must still drop the
  // count to zero.
  sqon::Exec(Host::DB(), "UPDATE builds SET repo='lst-moved' WHERE id=?", first);
  EXPECT_EQ(total(), 0);
}

// The statements the list really runs, taken from the connections as they
// run them: the count and the page of each shape below read through an index
// in the list's order; none scans the table or sorts its rows.
TEST_F(List, EveryCountAndPageReadsThroughAnIndex) {
  // Each query is one shape of filter and sort. The count and the page it produces must both be
  // served through an index.
  const std::string queries[] = {
      "",
      "desc=false",
      "page=2&limit=2",
      "sort=repo",
      "sort=branch&desc=false",
      "status=success",
      "repo=lst-a",
      "branch=main",
      "repo=lst-a&branch=main",
      "repo=lst-a&sort=branch",
      "repo=lst-a&status=success",
      "trigger=push",
      "start=2002-03-01",
      "end=2002-03-03",
      "repo=lst-b&start=2002-03-01&end=2002-03-03",
  };
  // The inserted row is dated 2002-01-01, outside the fixture's days, and is deleted at once, so
  // it only forces a recount.
  for (const auto& q : queries) {
    // A commit makes the list count again: shapes with the same filter would
    // otherwise take the count of the one before.
    sqon::Exec(Host::DB(), "DELETE FROM builds WHERE id=?",
               insertRow("lst-gone", "main", "success", "2002-01-01 00:00:00"));
    std::vector<std::string> statements;
    {
      // The block limits the log to the list request alone, before the plan queries below run.
      StatementLog log;
      auto p = list(q);
      ASSERT_GT(p.total, 0) << q;
      // Builds of earlier tests may still read the table meanwhile: only the
      // list's own statements count.
      for (const auto& s : log.Statements()) {
        if (s.starts_with("SELECT COUNT(*) FROM builds") || s.starts_with("SELECT id,repo,branch,"))
          statements.push_back(s);
      }
    }
    // Exactly two statements must match the list's prefixes, and the first must be the count.
    ASSERT_EQ(statements.size(), 2u) << q;  // the count, then the page
    EXPECT_THAT(statements[0], StartsWith("SELECT COUNT(*) FROM builds")) << q;
    for (const auto& sql : statements) {
      // Every placeholder gets NULL: the plan does not depend on the values.
      const sqon::Args nulls(static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')));
      std::vector<std::string> plan;
      // In SQLite's EXPLAIN QUERY PLAN output, "USE TEMP B-TREE" marks a sort of rows, so every
      // step must avoid it and must name an index.
      auto rows = sqon::Query(Host::DB(), "EXPLAIN QUERY PLAN " + sql, nulls);
      sqon::FetchRow(rows, [&](sqon::Record r) {
        plan.push_back(r.Str("detail"));
        return true;
      });
      ASSERT_FALSE(plan.empty()) << sql;
      for (const auto& step : plan) {
        EXPECT_THAT(step, ::testing::Not(HasSubstr("TEMP B-TREE"))) << q << "\n" << sql;
        EXPECT_THAT(step, HasSubstr("INDEX")) << q << "\n" << sql;
      }
    }
  }
}

// Each query breaks one rule: status is not sortable, the status and trigger are unknown, limit
// must lie in 1..1000, page starts at 1, and desc must be a boolean.
TEST_F(List, ArgumentsOutsideTheirRulesAreRefused) {
  for (const std::string q :
       {"sort=status", "status=done", "trigger=cron", "limit=0", "limit=1001", "page=0", "desc=maybe"}) {
    auto e = Get("/api/builds?" + q);
    EXPECT_EQ(e.code(), 400) << q << ": " << e.body;
  }
}

// A rebuild copies what the build was made of, never what it left: the new
// task has its own times, log and artifacts.
TEST(Rebuild, QueuesTheSameBuildAgainWithItsOwnRecord) {
  // A rebuild keeps repo, branch, commit, message and args, prefixes the memo with "rebuild of
  // #<id>: ", sets the trigger to "rebuild", and gets its own creation time and log.
  const auto first = CreateTask("feature/x", "feature/x", "--fast x", "the memo");
  ASSERT_GT(first, 0);
  const auto original = WaitFinal(first);
  auto e = Post(path(first, "/rebuild"));
  ASSERT_EQ(e.code(), 200) << e.body;
  const auto second = e.data()["id"].GetInt64();
  EXPECT_GT(second, first);
  auto again = WaitFinal(second);
  const auto& t = again.data();
  for (const char* member : {"repo", "branch", "commit", "commitMsg", "args"})
    EXPECT_EQ(str(t, member), str(original.data(), member)) << member;
  EXPECT_EQ(str(t, "memo"), "rebuild of #" + std::to_string(first) + ": the memo");
  EXPECT_EQ(str(t, "trigger"), "rebuild");
  EXPECT_EQ(str(t, "status"), "success");
  EXPECT_NE(str(t, "created"), "");
  EXPECT_TRUE(t["log"].GetBool());

  // A rebuild of a rebuild keeps the memo within the bound of a created one.
  sqon::Exec(Host::DB(), "UPDATE builds SET memo=? WHERE id=?", std::string(1000, 'm'), second);
  auto third = Post(path(second, "/rebuild"));
  ASSERT_EQ(third.code(), 200) << third.body;
  const auto row =
      sqon::QueryRow(Host::DB(), "SELECT memo FROM builds WHERE id=?", third.data()["id"].GetInt64());
  EXPECT_EQ(row->Str("memo").size(), 1000u);
  EXPECT_THAT(row->Str("memo"), StartsWith("rebuild of #" + std::to_string(second) + ": mmm"));
  // Waits until no build is running, so the rebuilds cannot overlap the tests that follow.
  WaitIdle();
}

// A rebuild of a row whose repository does not exist is refused with 404 and adds no row. Id 0 is
// malformed and gives 400.
TEST(Rebuild, UnknownTaskAndVanishedRepository) {
  EXPECT_EQ(Post(path(999999, "/rebuild")).code(), 404);
  EXPECT_EQ(Post("/api/builds/0/rebuild").code(), 400);
  const auto gone = insertRow("no-such-repo", "main", "success", "2001-01-01 00:00:00");
  const auto before = rowCount();
  auto e = Post(path(gone, "/rebuild"));
  EXPECT_EQ(e.code(), 404);
  EXPECT_EQ(e.mesg(), "仓库不存在");
  EXPECT_EQ(rowCount(), before);
}

// Cancelling a queued row written straight to the table marks it cancelled and sets its finish
// time; the reply carries no data. A second cancel is refused with 400 and a message naming the
// status.
TEST(Cancel, QueuedUnknownAndFinishedTasks) {
  const auto queued = insertRow("cancel-repo", "main", "queued", "2001-01-01 00:00:00");
  auto ok = Post(path(queued, "/cancel"));
  EXPECT_EQ(ok.code(), 200) << ok.body;
  EXPECT_FALSE(ok.doc.HasMember("data"));
  auto row = Get(path(queued));
  EXPECT_EQ(str(row.data(), "status"), "cancelled");
  EXPECT_EQ(str(row.data(), "finished").size(), 19u);

  auto again = Post(path(queued, "/cancel"));
  EXPECT_EQ(again.code(), 400);
  EXPECT_EQ(again.mesg(), "任务已结束（cancelled），无法取消");

  auto unknown = Post(path(999999, "/cancel"));
  EXPECT_EQ(unknown.code(), 404);
  EXPECT_EQ(unknown.mesg(), "任务不存在");

  EXPECT_EQ(Post("/api/builds/0/cancel").code(), 400);
}

// In this fixture, the args "sleep 30" keep the build running long enough to be seen running, and
// "fail" makes it fail after writing partial.txt. A running task cannot be deleted (409); after
// cancel, delete removes the row and its log at logs/<id>.log.
TEST(Delete, RunningIsRefusedThenFailedTaskGoesWithItsFiles) {
  const auto id = CreateTask("dev", "dev", "sleep 30");
  WaitTask(id, [](const rapidjson::Value& t) { return std::string(t["status"].GetString()) == "running"; });
  auto refused = Delete(path(id));
  EXPECT_EQ(refused.code(), 409);
  EXPECT_EQ(refused.mesg(), "任务尚未结束，请先取消");
  EXPECT_EQ(str(Get(path(id)).data(), "status"), "running");

  ASSERT_EQ(Post(path(id, "/cancel")).code(), 200);
  EXPECT_EQ(str(WaitFinal(id).data(), "status"), "cancelled");
  const fs::path log = Host::Work() / ("logs/" + std::to_string(id) + ".log");
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(Delete(path(id)).code(), 200);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(Get(path(id)).mesg(), "任务不存在");

  // A failed build that left output: the artifact directory goes too.
  const auto failed = CreateTask("dev", "dev", "fail");
  EXPECT_EQ(str(WaitFinal(failed).data(), "status"), "failed");
  const auto stored = sqon::QueryRow(Host::DB(), "SELECT * FROM builds WHERE id=?", failed);
  // Stored paths are relative to the work directory, so they are joined to Host::Work() before
  // being checked.
  const fs::path artifacts = Host::Work() / stored->Str("artifact_dir");
  ASSERT_TRUE(fs::exists(artifacts / "partial.txt"));
  auto deleted = Delete(path(failed));
  EXPECT_EQ(deleted.code(), 200);
  EXPECT_FALSE(deleted.doc.HasMember("data"));
  EXPECT_FALSE(fs::exists(artifacts));
  EXPECT_FALSE(fs::exists(Host::Work() / stored->Str("log_path")));
  EXPECT_FALSE(sqon::QueryRow(Host::DB(), "SELECT * FROM builds WHERE id=?", failed));

  // Deleting the same id twice gives 404 the second time.
  auto gone = Delete(path(failed));
  EXPECT_EQ(gone.code(), 404);
  EXPECT_EQ(gone.mesg(), "任务不存在");
}

// A queued task is refused with 409 just like a running one. Stored paths to files that never
// existed do not stop the row from being deleted.
TEST(Delete, QueuedRefusedAndMissingFilesIgnored) {
  const auto queued = insertRow("del-repo", "main", "queued", "2001-01-01 00:00:00");
  EXPECT_EQ(Delete(path(queued)).code(), 409);

  const auto gone = insertRow("del-repo", "main", "failed", "2001-01-01 00:00:00", "logs/never.log",
                              "artifacts/del-repo/main/never");
  EXPECT_EQ(Delete(path(gone)).code(), 200);
  EXPECT_FALSE(sqon::QueryRow(Host::DB(), "SELECT * FROM builds WHERE id=?", gone));
}

// "../keep" points outside the work directory, and "." points at the work directory itself. Both
// deletes succeed, yet the file outside and the logs directory inside are left in place.
TEST(Delete, StoredPathsNeverReachOutsideTheWorkDirectory) {
  const fs::path keep = Host::Root() / "keep";
  WriteFile(keep / "file", "precious");
  const auto id = insertRow("del-repo", "main", "failed", "2001-01-01 00:00:00", "../keep/file", "../keep");
  EXPECT_EQ(Delete(path(id)).code(), 200);
  EXPECT_EQ(ReadFile(keep / "file"), "precious");
  const auto whole = insertRow("del-repo", "main", "failed", "2001-01-01 00:00:00", "", ".");
  EXPECT_EQ(Delete(path(whole)).code(), 200);
  EXPECT_TRUE(fs::exists(Host::Work() / "logs"));
}

}  // namespace
}  // namespace handlertest
