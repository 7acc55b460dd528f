// Logs and artifacts over the real server: the log as plain text (also while
// the build runs), the artifact listing, and downloads confined to the task's
// artifact directory, served with types, validators and byte ranges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture.h"

namespace handlertest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string path(std::int64_t id, const std::string& tail = "") {
  return "/api/builds/" + std::to_string(id) + tail;
}

std::int64_t insertRow(const std::string& status, const std::string& logPath,
                       const std::string& artifactDir) {
  auto r = sqon::Exec(Host::DB(),
                      "INSERT INTO builds(repo,branch,commit_hash,status,created_at,log_path,artifact_dir) "
                      "VALUES('files-repo','main','abc1234',?,'2001-01-01 00:00:00',?,?)",
                      status, logPath.empty() ? std::optional<std::string>() : logPath,
                      artifactDir.empty() ? std::optional<std::string>() : artifactDir);
  return sqon::LastInsertId(r);
}

// One successful build of fw main, shared by the suite.
class Outputs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    id_ = CreateTask("main", "main", "release");
    ASSERT_EQ(str(WaitFinal(id_).data(), "status"), "success");
  }
  static std::string download(const std::string& query) {
    return path(id_, "/artifacts/download?path=" + query);
  }
  static inline std::int64_t id_ = 0;
};

TEST_F(Outputs, LogIsPlainTextOfTheWholeBuild) {
  auto resp = Do(Req("GET", path(id_, "/log")));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(resp.body, HasSubstr("# git"));
  EXPECT_THAT(resp.body, HasSubstr("building with: release\n"));
  EXPECT_THAT(resp.body, HasSubstr("build done\n"));
  EXPECT_EQ(resp.body, ReadFile(Host::Work() / ("logs/" + std::to_string(id_) + ".log")));
}

TEST_F(Outputs, ArtifactsDepthFirstInByteOrder) {
  auto e = Get(path(id_, "/artifacts"));
  ASSERT_EQ(e.code(), 200) << e.body;
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& f : e.data().GetArray()) {
    got.emplace_back(str(f, "path"), f["size"].GetInt64());
    EXPECT_EQ(str(f, "modified").size(), 19u);
    EXPECT_EQ(str(f, "modified").substr(0, 2), "20");
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{
                     {"a.bin", 4}, {"img/boot.bin", 20}, {"manifest.json", 14}, {"sub/b.bin", 8}}));
}

TEST_F(Outputs, DownloadsCleanedPathsAndRefusesEscapes) {
  struct Case {
    std::string query;  // as sent, percent-encoded where shown
    int status;         // HTTP status
    int code;           // envelope code, for refusals
    std::string body;   // file content, or the refusal message
  };
  const Case cases[] = {
      {"a.bin", 200, 0, "AAAA"},
      {"sub/b.bin", 200, 0, "BBBBBBBB"},
      {"sub/../a.bin", 200, 0, "AAAA"},
      {"./sub//b.bin", 200, 0, "BBBBBBBB"},
      {"sub%2Fb.bin", 200, 0, "BBBBBBBB"},
      {"../x", 200, 400, "非法路径"},
      {"sub/../../x", 200, 400, "非法路径"},
      {"/etc/passwd", 200, 400, "非法路径"},
      {"//etc/passwd", 200, 400, "非法路径"},
      {"a..b", 200, 400, "非法路径"},
      {"..", 200, 400, "非法路径"},
      {"%2e%2e%2fx", 200, 400, "非法路径"},
      {"%2E%2E/%2E%2E/etc/passwd", 200, 400, "非法路径"},
      {"..%2fx", 200, 400, "非法路径"},
      {"sub%2f..%2f..%2f..%2fvornake.db", 200, 400, "非法路径"},
      {"..%5c..%5cvornake.db", 200, 400, "非法路径"},
      {"%2fetc%2fpasswd", 200, 400, "非法路径"},
      {"sub", 200, 404, "文件不存在"},
      {".", 200, 404, "文件不存在"},
      {"sub/", 200, 404, "文件不存在"},
      {"nope.bin", 200, 404, "文件不存在"},
      // A NUL byte cannot cut a name short on its way to the file system:
      // names with control bytes are refused before they get there.
      {"a.bin%00", 200, 400, "非法路径"},
      {"a.bin%00/../a.bin", 200, 400, "非法路径"},
      // Double encoding is one decoding short of a traversal: only a name.
      {"%252e%252e%252fx", 200, 404, "文件不存在"},
  };
  for (const auto& c : cases) {
    auto resp = Do(Req("GET", download(c.query)));
    EXPECT_EQ(resp.status, c.status) << c.query;
    if (c.code == 0) {
      EXPECT_EQ(resp.body, c.body) << c.query;
      continue;
    }
    auto e = parse(resp);
    EXPECT_EQ(e.code(), c.code) << c.query << ": " << e.body;
    EXPECT_EQ(e.mesg(), c.body) << c.query;
  }
  // No path at all is the framework's refusal.
  EXPECT_EQ(Get(path(id_, "/artifacts/download")).code(), 400);
  EXPECT_EQ(Get(download("")).code(), 400);
}

TEST_F(Outputs, DownloadIsAStaticFileWithTypeValidatorsAndRanges) {
  auto whole = Do(Req("GET", download("manifest.json")));
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Type"), "application/json");
  EXPECT_EQ(whole.body, "{\"name\":\"fw\"}\n");
  // Saved under the file's own name, not one the browser makes up from the type.
  EXPECT_EQ(whole.Header("Content-Disposition"),
            "attachment; filename=\"manifest.json\"; filename*=UTF-8''manifest.json");
  const std::string lastModified = whole.Header("Last-Modified");
  ASSERT_THAT(lastModified, HasSubstr("GMT"));

  auto range = Do(Req("GET", download("img/boot.bin"), {{"Range", "bytes=2-5"}}));
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "2345");
  EXPECT_EQ(range.Header("Content-Range"), "bytes 2-5/20");

  auto tail = Do(Req("GET", download("img/boot.bin"), {{"Range", "bytes=-3"}}));
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "hij");

  auto unsatisfiable = Do(Req("GET", download("img/boot.bin"), {{"Range", "bytes=50-"}}));
  EXPECT_EQ(unsatisfiable.status, 416);
  EXPECT_EQ(unsatisfiable.Header("Content-Range"), "bytes */20");

  auto notModified = Do(Req("GET", download("manifest.json"), {{"If-Modified-Since", lastModified}}));
  EXPECT_EQ(notModified.status, 304);
  EXPECT_TRUE(notModified.body.empty());
}

TEST(Log, RefusalsAndFailures) {
  EXPECT_EQ(Get(path(999999, "/log")).mesg(), "任务不存在");

  const auto queued = insertRow("queued", "", "");
  auto notYet = Get(path(queued, "/log"));
  EXPECT_EQ(notYet.code(), 404);
  EXPECT_EQ(notYet.mesg(), "日志尚未生成");

  const auto removed = insertRow("failed", "logs/removed-by-hand.log", "");
  auto gone = Get(path(removed, "/log"));
  EXPECT_EQ(gone.code(), 500);
  EXPECT_THAT(gone.mesg(), HasSubstr("removed-by-hand.log: No such file or directory"));
  // The reply names the log as stored; the service log has the full path.
  EXPECT_EQ(gone.mesg(), "open logs/removed-by-hand.log: No such file or directory");
  EXPECT_THAT(
      ReadFile(Host::ServiceLog()),
      HasSubstr("handleBuildLog.ReadFile(id=" + std::to_string(removed) +
                ", lp=logs/removed-by-hand.log): open " +
                (Host::Work() / "logs/removed-by-hand.log").string() + ": No such file or directory"));

  const auto dir = insertRow("failed", "logs", "");
  EXPECT_EQ(Get(path(dir, "/log")).code(), 500);
}

TEST(Log, EmptyAndLargeLogsAreServedWhole) {
  WriteFile(Host::Work() / "logs" / "empty-by-hand.log", "");
  auto empty = Do(Req("GET", path(insertRow("success", "logs/empty-by-hand.log", ""), "/log")));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(empty.body.empty());

  std::string big;
  for (int i = 0; big.size() < (9u << 20); ++i) big += "line " + std::to_string(i) + " of a long build log\n";
  WriteFile(Host::Work() / "logs" / "big-by-hand.log", big);
  auto large = Do(Req("GET", path(insertRow("success", "logs/big-by-hand.log", ""), "/log")));
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body.size(), big.size());
  EXPECT_TRUE(large.body == big);
}

TEST(Log, RunningBuildIsServedAsFarAsWritten) {
  const auto id = CreateTask("dev", "dev", "sleep 30");
  WaitTask(id, [](const rapidjson::Value& t) { return std::string(t["status"].GetString()) == "running"; });
  std::string body;
  for (int i = 0; i < 500 && body.find("building with: sleep 30") == std::string::npos; ++i) {
    body = Do(Req("GET", path(id, "/log"))).body;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(body, HasSubstr("building with: sleep 30"));
  EXPECT_EQ(body.find("build done"), std::string::npos);
  ASSERT_EQ(Post(path(id, "/cancel")).code(), 200);
  EXPECT_EQ(str(WaitFinal(id).data(), "status"), "cancelled");
}

TEST(Artifacts, TasksWithoutArtifacts) {
  const auto id = CreateTask("main", "main", "noout");
  auto done = WaitFinal(id);
  EXPECT_EQ(str(done.data(), "status"), "success");
  EXPECT_FALSE(done.data()["artifacts"].GetBool());

  auto list = Get(path(id, "/artifacts"));
  EXPECT_EQ(list.code(), 200);
  EXPECT_NE(list.body.find("\"data\": []"), std::string::npos) << list.body;
  auto dl = Get(path(id, "/artifacts/download?path=a.bin"));
  EXPECT_EQ(dl.code(), 404);
  EXPECT_EQ(dl.mesg(), "该任务没有产物");
  EXPECT_EQ(Get(path(999999, "/artifacts")).mesg(), "任务不存在");
  EXPECT_EQ(Get(path(999999, "/artifacts/download?path=a.bin")).mesg(), "任务不存在");
}

TEST(Artifacts, WalkListsFilesAndLinksButEntersNoLink) {
  const fs::path dir = Host::Work() / "artifacts" / "by-hand" / "walk";
  WriteFile(dir / "b.bin", "bb");
  WriteFile(dir / "a" / "z.bin", "z");
  WriteFile(dir / "a.bin", "a");
  WriteFile(dir / "A.txt", "upper first in byte order");
  fs::create_directories(dir / "empty");
  fs::create_directory_symlink(dir / "a", dir / "link-to-dir");
  const auto id = insertRow("success", "", "artifacts/by-hand/walk");
  auto e = Get(path(id, "/artifacts"));
  ASSERT_EQ(e.code(), 200) << e.body;
  std::vector<std::string> paths;
  for (const auto& f : e.data().GetArray()) paths.push_back(str(f, "path"));
  EXPECT_EQ(paths, (std::vector<std::string>{"A.txt", "a/z.bin", "a.bin", "b.bin", "link-to-dir"}));

  const auto missing = insertRow("success", "", "artifacts/by-hand/missing");
  auto none = Get(path(missing, "/artifacts"));
  EXPECT_EQ(none.code(), 200);
  EXPECT_TRUE(none.data().IsArray() && none.data().Empty());
}

// The service holds what it served lately for a second: an artifact
// directory that an operator replaced (restored from a backup) is served as
// it is now, a file new in it at once, a file replaced in it after that
// second.
TEST(Artifacts, ReplacedDirectoryIsServedAsItIsNow) {
  const fs::path dir = Host::Work() / "artifacts" / "by-hand" / "restored";
  WriteFile(dir / "app.bin", "before");
  const auto id = insertRow("success", "", "artifacts/by-hand/restored");
  const auto download = [&](const char* name) {
    return Get(path(id, std::string("/artifacts/download?path=") + name)).body;
  };
  EXPECT_EQ(download("app.bin"), "before");

  fs::rename(dir, dir.string() + ".old");
  WriteFile(dir / "app.bin", "after");
  WriteFile(dir / "new.bin", "new");
  EXPECT_EQ(download("new.bin"), "new");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(download("app.bin"), "after");
}

// Whether this process holds a descriptor of anything below dir.
bool holdsFileBelow(const fs::path& dir) {
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with(dir.string() + "/")) return true;
  }
  return false;
}

// A file held for the next downloads goes with its task: its disk space is
// freed when the task is deleted, not when the service next serves a file.
TEST(Artifacts, DeletedTaskLeavesNoFileOpen) {
  const fs::path dir = Host::Work() / "artifacts" / "by-hand" / "deleted";
  WriteFile(dir / "app.bin", "image");
  const auto id = insertRow("success", "", "artifacts/by-hand/deleted");
  EXPECT_EQ(Get(path(id, "/artifacts/download?path=app.bin")).body, "image");
  EXPECT_TRUE(holdsFileBelow(dir));
  ASSERT_EQ(Delete(path(id)).code(), 200);
  EXPECT_FALSE(holdsFileBelow(dir));
}

TEST(Artifacts, FifoIsNotServedAndDoesNotHoldTheRequest) {
  const fs::path dir = Host::Work() / "artifacts" / "by-hand" / "fifo";
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  const auto id = insertRow("success", "", "artifacts/by-hand/fifo");
  auto e = Get(path(id, "/artifacts/download?path=pipe"));
  EXPECT_EQ(e.code(), 404);
  EXPECT_EQ(e.mesg(), "文件不存在");
}

}  // namespace
}  // namespace handlertest
