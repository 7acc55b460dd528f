// Requests an attacker would send, over the real server: nothing outside a
// task's artifact directory or the repository root reaches a client, names
// with control bytes never reach git or the file system, no request hides
// inside another, replies name no server directory, and redirects never
// leave the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace handlertest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Builds the API target for a task, with the id in decimal and the tail appended unchanged; for
// example, path(5, "/log") gives "/api/builds/5/log".
std::string path(std::int64_t id, const std::string& tail = "") {
  return "/api/builds/" + std::to_string(id) + tail;
}

// Inserts a finished row directly, without running a build. An empty argument becomes an empty
// optional, stored as NULL, so a test can make a task with no log or no artifact directory.
std::int64_t insertFinished(const std::string& logPath, const std::string& artifactDir) {
  auto r = sqon::Exec(Host::DB(),
                      "INSERT INTO builds(repo,branch,commit_hash,status,created_at,log_path,artifact_dir) "
                      "VALUES('hostile-repo','main','abc1234','success','2001-01-01 00:00:00',?,?)",
                      logPath.empty() ? std::optional<std::string>() : logPath,
                      artifactDir.empty() ? std::optional<std::string>() : artifactDir);
  return sqon::LastInsertId(r);
}

// Reads the log file named after the task id, so task 12 reads Work()/logs/12.log.
std::string logOf(std::int64_t id) {
  return ReadFile(Host::Work() / ("logs/" + std::to_string(id) + ".log"));
}

// A build whose script leaves links pointing inside and outside its output.
class ArtifactLinks : public ::testing::Test {
 protected:
  // Runs once before the suite's tests, so the "links" build happens a single time and every test
  // inspects that same finished task.
  static void SetUpTestSuite() {
    id_ = CreateTask("main", "main", "links");
    ASSERT_EQ(str(WaitFinal(id_).data(), "status"), "success");
  }
  // Shared by all tests of the suite; it stays zero until SetUpTestSuite sets it.
  static inline std::int64_t id_ = 0;
};

// Only names are compared. Links that lead out (passwd, etcdir, db) still appear as entries, but
// nothing beneath a linked directory such as in_dir or etcdir is listed.
TEST_F(ArtifactLinks, LinksAreListedAsLinksAndNeverFollowedOut) {
  auto e = Get(path(id_, "/artifacts"));
  ASSERT_EQ(e.code(), 200) << e.body;
  std::vector<std::string> paths;
  for (const auto& f : e.data().GetArray()) paths.push_back(str(f, "path"));
  EXPECT_EQ(paths, (std::vector<std::string>{"a.bin", "db", "etcdir", "in_dir", "in_file", "passwd",
                                             "sub/b.bin", "sub/up_in"}));
}

// Links whose target stays inside are served as that file. Links out, and links to directories,
// give the not-found refusal. Paths with "..", a leading "/" or a percent-encoded control byte
// (%00, %0A, %7F) give 400, so "a..b" is refused although it has no parent step.
TEST_F(ArtifactLinks, DownloadsFollowLinksOnlyWhileTheyStayInside) {
  const struct {
    std::string query;
    int code;            // 200: the file itself
    std::string expect;  // body, or the refusal's message
  } cases[] = {
      {"a.bin", 200, "AAAA"},
      {"in_file", 200, "AAAA"},
      {"in_dir/b.bin", 200, "BB"},
      {"sub/up_in", 200, "AAAA"},
      {"sub/../a.bin", 200, "AAAA"},
      {"passwd", 404, "文件不存在"},
      {"etcdir/passwd", 404, "文件不存在"},
      {"etcdir/shadow", 404, "文件不存在"},
      {"etcdir", 404, "文件不存在"},
      {"db", 404, "文件不存在"},
      {"in_dir", 404, "文件不存在"},
      {"../x", 400, "非法路径"},
      {"/etc/passwd", 400, "非法路径"},
      {"a..b", 400, "非法路径"},
      {"a.bin%00.txt", 400, "非法路径"},
      {"a.bin%0A", 400, "非法路径"},
      {"a.bin%7F", 400, "非法路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto resp = Do(Req("GET", path(id_, "/artifacts/download?path=" + c.query)));
    // Refusals also arrive with HTTP 200; their code and message sit in the JSON body, and parse
    // reads them below.
    ASSERT_EQ(resp.status, 200);
    // "root:" would appear only if /etc/passwd content leaked into any reply.
    EXPECT_THAT(resp.body, Not(HasSubstr("root:")));
    if (c.code == 200) {
      EXPECT_EQ(resp.body, c.expect);
      continue;
    }
    auto e = parse(resp);
    EXPECT_EQ(e.code(), c.code) << e.body;
    EXPECT_EQ(e.mesg(), c.expect);
  }
}

// Each of the three links resolving outside must be named in the build log with its target, while
// the inside links in_file and up_in must not be.
TEST_F(ArtifactLinks, TheBuildLogNamesEveryLinkThatLeadsOut) {
  const std::string log = logOf(id_);
  for (const char* out : {"passwd -> /etc/passwd", "etcdir -> /etc", "db -> ../../../../vornake.db"}) {
    EXPECT_THAT(log, HasSubstr("产物中的符号链接指向产物目录之外，不提供下载: " + std::string(out)));
  }
  EXPECT_THAT(log, Not(HasSubstr("in_file ->")));
  EXPECT_THAT(log, Not(HasSubstr("up_in ->")));
}

// The "outputlink" build makes its output directory a symbolic link, so nothing is collected:
// artifacts is false, the log says why, and the list and download show nothing from the link's
// target.
TEST(OutputDirectory, ALinkIsNotCollectedAndAStoredLinkIsNotEntered) {
  const auto id = CreateTask("main", "main", "outputlink");
  auto task = WaitFinal(id);
  EXPECT_FALSE(task.data()["artifacts"].GetBool()) << task.body;
  EXPECT_THAT(logOf(id), HasSubstr("产出目录 build_output 不是目录（符号链接），不收集产物"));
  EXPECT_EQ(Get(path(id, "/artifacts")).body.find("etc"), std::string::npos);
  EXPECT_EQ(Get(path(id, "/artifacts/download?path=etc/passwd")).mesg(), "该任务没有产物");

  // A stored artifact directory that is a link (left by an older service,
  // or made by hand) is not entered either.
  fs::create_symlink("/", Host::Work() / "artifacts" / "to-root");
  const auto stored = insertFinished("", "artifacts/to-root");
  auto list = Get(path(stored, "/artifacts"));
  EXPECT_EQ(list.code(), 200);
  EXPECT_TRUE(list.data().IsArray() && list.data().Empty()) << list.body;
  auto down = Get(path(stored, "/artifacts/download?path=etc/passwd"));
  // This row names a directory, so the refusal here is the not-found message, unlike the earlier
  // uncollected task's no-artifacts message.
  EXPECT_EQ(down.code(), 404);
  EXPECT_EQ(down.mesg(), "文件不存在");
  fs::remove(Host::Work() / "artifacts" / "to-root");
}

// Each Transfer-Encoding value is one that must not be read as a plain final chunked coding. The
// server must answer 400, send Connection: close and close the socket, so the body's DELETE is
// never parsed; the GET afterward shows the task still exists.
TEST(Smuggling, ABodyOfUnknownLengthNeverBecomesTheNextRequest) {
  const auto id = insertFinished("", "");
  const std::string hidden = "DELETE " + path(id) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  const struct {
    const char* coding;
    std::string body;
  } cases[] = {
      {"xchunked", hidden},
      {"chunked, identity", "0\r\n\r\n" + hidden},
      {"chunked, gzip", "0\r\n\r\n" + hidden},
      {"gzip", hidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    // A fresh connection for each case, because the previous one is expected to be closed.
    testsupport::Client raw(Host::Port());
    raw.Send("POST /api/version HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + std::string(c.coding) +
             "\r\n\r\n" + c.body);
    auto resp = raw.Read();
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.Header("Connection"), "close");
    EXPECT_TRUE(raw.Closed());
    EXPECT_EQ(Get(path(id)).code(), 200) << "the hidden DELETE ran";
  }
}

TEST(ControlBytes, NamesHoldingThemNeverReachGit) {
  // Waits first so that no earlier task's git runs land between the two GitRuns counts.
  WaitIdle();
  const struct {
    std::string method, target, body;
    int code;
    std::string mesg;
  } cases[] = {
      {"GET", "/api/repos/fw%00x/branches", "", 404, "仓库不存在"},
      {"GET", "/api/repos/fw%0A/branches", "", 404, "仓库不存在"},
      {"GET", "/api/repos/fw/branches/main%00x", "", 400, "非法分支名"},
      {"GET", "/api/repos/fw/branches/main%01", "", 400, "非法分支名"},
      {"GET", "/api/repos/fw/branches/main%7F", "", 400, "非法分支名"},
      {"POST", "/api/builds", "repo=fw%00&branch=main&commit=main", 404, "仓库不存在"},
      {"POST", "/api/builds", "repo=fw&branch=main%00x&commit=main", 400, "非法分支名"},
      {"POST", "/api/builds", "repo=fw&branch=main&commit=main%00x", 400, "无效的提交号: main"},
      {"POST", "/api/builds", "repo=fw&branch=main&commit=main%0D", 400, "无效的提交号: main\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    // Equal counts before and after mean that git was never started for the request, whichever
    // refusal it got.
    const auto before = GitRuns();
    auto e =
        parse(Do(Req(c.method, c.target, {{"Content-Type", "application/x-www-form-urlencoded"}}, c.body)));
    EXPECT_EQ(e.code(), c.code) << e.body;
    // (The message shows a NUL's text only up to the NUL.)
    EXPECT_THAT(e.mesg(), StartsWith(c.mesg));
    EXPECT_EQ(GitRuns(), before) << "git ran";
  }
}

// A symbolic link in the repository root points at the real fw repository. The list must omit it,
// and the branch and build endpoints must all treat it as unknown.
TEST(Repositories, ALinkInTheRootIsNeitherListedNorServed) {
  const fs::path link = Host::Repos() / "linked";
  fs::create_symlink(Host::Fw(), link);
  auto repos = Get("/api/repos");
  ASSERT_EQ(repos.code(), 200);
  for (const auto& r : repos.data().GetArray()) EXPECT_STRNE(r.GetString(), "linked");
  EXPECT_EQ(Get("/api/repos/linked/branches").mesg(), "仓库不存在");
  EXPECT_EQ(Get("/api/repos/linked/branches/main").mesg(), "仓库不存在");
  EXPECT_EQ(Post("/api/builds", {{"repo", "linked"}, {"branch", "main"}, {"commit", "main"}}).mesg(),
            "仓库不存在");
  fs::remove(link);
}

// The log file is missing, so the reply is 500. Its message uses the stored relative path and must
// not contain Root; the service log alone holds the full path under Work.
TEST(Replies, NameNoServerDirectory) {
  const auto id = insertFinished("logs/vanished.log", "");
  auto e = Get(path(id, "/log"));
  EXPECT_EQ(e.code(), 500);
  EXPECT_EQ(e.mesg(), "open logs/vanished.log: No such file or directory");
  EXPECT_THAT(e.body, Not(HasSubstr(Host::Root().string())));
  // The service log keeps the whole text.
  EXPECT_THAT(ReadFile(Host::ServiceLog()),
              HasSubstr("open " + (Host::Work() / "logs/vanished.log").string()));
}

// Each target holds ".", ".." or doubled slashes and backslashes, and the server answers 301 with
// a cleaned path. For example, "/\\evil.example/." loses its final "." and its backslash is
// encoded to "/%5Cevil.example". A Location starting with "//" or a backslash could be read by
// browsers as another host.
TEST(Redirects, NeverLeaveTheHost) {
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/\\evil.example/.", "/%5Cevil.example"},
      {"/%5Cevil.example/.", "/%5Cevil.example"},
      {"/\\\\evil.example/..", "/"},
      {"//evil.example/.", "/evil.example"},
      {"/.//\\evil.example", "/%5Cevil.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto resp = Do(Req("GET", c.target));
    EXPECT_EQ(resp.status, 301);
    const std::string location = resp.Header("Location");
    EXPECT_EQ(location, c.location);
    EXPECT_FALSE(location.starts_with("//") || location.starts_with("/\\") || location.starts_with("\\"));
  }
}

}  // namespace
}  // namespace handlertest
