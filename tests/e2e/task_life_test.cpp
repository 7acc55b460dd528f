// The whole life of build tasks through the real binary: a repository made
// with git, the service started on a free port, tasks created by full hash,
// tag and short hash, followed to their end, their logs read, artifacts
// listed and downloaded (also by range), then deleted; plus the refusals a
// client meets on the way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/url.h"
#include "proc/proc.h"
#include "support/envelope.h"
#include "support/files.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/service.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using testsupport::WriteFile;

// A reference to the shared helper, so calls read as git(repo, {...}); the string it returns is
// compared with API fields further down, so it carries the command's output.
constexpr auto& git = testsupport::GitAsTest;

// Images, their checksums and a manifest, like a firmware build leaves them.
constexpr const char* mkimg = R"SH(#!/bin/sh
set -e
echo "mkimg: variant=${1:-default}"
if [ "$1" = "sleep" ]; then sleep "$2"; fi
mkdir -p build_output/images
printf 'BOOT-%s' "$(git rev-parse --short HEAD 2>/dev/null || echo none)" > build_output/images/boot.bin
head -c 70000 /dev/zero | tr '\0' 'A' > build_output/images/app.bin
(cd build_output/images && sha256sum boot.bin app.bin) > build_output/SHA256SUMS
printf '{"variant":"%s"}\n' "${1:-default}" > build_output/manifest.json
echo "mkimg: done"
)SH";

using testsupport::Envelope;

// One repository and one running service serve every test of the suite, because the members are
// static. Tasks made by one test stay visible to the next, so the checks ask for "at least" where
// counts could grow.
class TaskLife : public ::testing::Test {
 protected:
  // The directory carries the process id, so parallel runs do not meet; anything left by an
  // earlier run with the same id is removed first. The history built below has main as Initial
  // firmware (tagged v1.0) then Bump version, and feature/x as Initial firmware then Feature X.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("vornake-e2e-life-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    testsupport::IsolateHome(dir_ / "home");
    const fs::path repo = dir_ / "repos" / "fw";
    testsupport::InitScriptRepo(repo, mkimg, "Initial firmware");
    // The tag sits on the first commit, so the task created from v1.0 reports the commit message
    // "Initial firmware".
    git(repo, {"tag", "v1.0"});
    // The branch leaves from the tagged commit before main moves on, which gives feature/x exactly
    // two commits in BrowseTheRepository.
    git(repo, {"checkout", "-q", "-b", "feature/x"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "Feature X"});
    git(repo, {"checkout", "-q", "main"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "Bump version"});

    // build_script names the script InitScriptRepo commits, and output_dir the directory mkimg
    // writes into, so artifact paths come back relative to build_output, as in images/app.bin.
    service_ = std::make_unique<testsupport::Service>(
        dir_, testsupport::BaseConf(dir_) +
                  "build_script: mkimg.sh\noutput_dir: build_output\nmax_concurrent_builds: 2\n"
                  "logging:\n  path: " +
                  (dir_ / "work" / "log").string() + "\n");
  }
  // The service is stopped before its directory is removed, so the process is not left writing
  // into files that are gone.
  static void TearDownTestSuite() {
    service_.reset();
    fs::remove_all(dir_);
  }

  static fs::path repo() { return dir_ / "repos" / "fw"; }

  // Sends one request and returns the response untouched, for bodies that are not envelopes: logs,
  // downloads and ranges.
  static testsupport::Response raw(const std::string& method, const std::string& target,
                                   std::vector<std::pair<std::string, std::string>> headers = {},
                                   const std::string& body = "") {
    testsupport::Request r;
    r.method = method;
    r.target = target;
    r.headers = std::move(headers);
    r.body = body;
    return testsupport::Fetch(static_cast<std::uint16_t>(service_->Port()), r);
  }
  // The form becomes the body as key=value pairs joined by "&", with only the values passed
  // through QueryEscape.
  static Envelope call(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& form = {}) {
    std::string body;
    for (const auto& [k, v] : form) body += (body.empty() ? "" : "&") + k + "=" + net::QueryEscape(v);
    // The form content type is sent only when there is a form, so GET and DELETE carry no body
    // header.
    auto resp =
        raw(method, target,
            form.empty()
                ? std::vector<std::pair<std::string, std::string>>{}
                : std::vector<std::pair<std::string, std::string>>{{"Content-Type",
                                                                    "application/x-www-form-urlencoded"}},
            body);
    // The HTTP status and the envelope's own code are separate: refusals arrive as HTTP 200 with
    // the error in code() and mesg().
    return testsupport::ParseEnvelope(resp);
  }
  // Returns the new task's id, or 0 after a non-fatal failure naming the body, so callers stop
  // with ASSERT_GT rather than use a bad id. An empty args is still sent as a field.
  static std::int64_t create(const std::string& branch, const std::string& commit,
                             const std::string& args = "") {
    auto e =
        call("POST", "/api/builds", {{"repo", "fw"}, {"branch", branch}, {"commit", commit}, {"args", args}});
    EXPECT_EQ(e.code(), 200) << e.body;
    return e.code() == 200 ? e.data()["id"].GetInt64() : 0;
  }
  // Follows a task until its status is one of `want` (or 60 s pass).
  static Envelope follow(std::int64_t id, const std::vector<std::string>& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto e = call("GET", "/api/builds/" + std::to_string(id));
      // The status is read only from a 200 envelope; a refusal while polling just waits for the
      // next round.
      if (e.code() == 200) {
        const std::string s = e.data()["status"].GetString();
        if (std::find(want.begin(), want.end(), s) != want.end()) return e;
      }
      // On timeout the last envelope is returned after the failure, so the caller's checks can
      // still print its body.
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "task " << id << ": " << e.body;
        return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Set in SetUpTestSuite and cleared in TearDownTestSuite; the static helpers reach the service
  // only through these.
  static inline fs::path dir_;
  static inline std::unique_ptr<testsupport::Service> service_;
};

TEST_F(TaskLife, BrowseTheRepository) {
  auto repos = call("GET", "/api/repos");
  ASSERT_EQ(repos.code(), 200) << repos.body;
  ASSERT_EQ(repos.data().Size(), 1u);
  EXPECT_STREQ(repos.data()[0].GetString(), "fw");

  auto branches = call("GET", "/api/repos/fw/branches");
  ASSERT_EQ(branches.data().Size(), 2u);
  EXPECT_STREQ(branches.data()[0].GetString(), "feature/x");

  // The branch name keeps its slash inside the path. Five commits are asked for, but feature/x
  // holds only two.
  auto commits = call("GET", "/api/repos/fw/branches/feature/x?count=5");
  ASSERT_EQ(commits.code(), 200) << commits.body;
  ASSERT_EQ(commits.data().Size(), 2u);
  EXPECT_STREQ(commits.data()[0]["msg"].GetString(), "Feature X");
}

TEST_F(TaskLife, CreateFollowReadDownloadDelete) {
  const std::string full = git(repo(), {"rev-parse", "main"});
  const std::string shortFeature = git(repo(), {"rev-parse", "--short", "feature/x"});
  const std::int64_t byHash = create("main", full, "release");
  const std::int64_t byTag = create("main", "v1.0");
  // The first seven characters of the short hash, git's default short length, test lookup by an
  // abbreviated hash.
  const std::int64_t byShort = create("feature/x", shortFeature.substr(0, 7));
  ASSERT_GT(byHash, 0);
  ASSERT_GT(byTag, 0);
  ASSERT_GT(byShort, 0);

  for (auto id : {byHash, byTag, byShort}) {
    // Any end state stops the wait, so a failed task is reported by the next check at once instead
    // of waiting out the 60 seconds.
    auto done = follow(id, {"success", "failed", "cancelled"});
    EXPECT_STREQ(done.data()["status"].GetString(), "success") << done.body;
    EXPECT_TRUE(done.data()["log"].GetBool());
    EXPECT_TRUE(done.data()["artifacts"].GetBool());
  }
  // A task created from the full hash reports the commit in its short form.
  EXPECT_EQ(call("GET", "/api/builds/" + std::to_string(byHash)).data()["commit"].GetString(),
            git(repo(), {"rev-parse", "--short", "main"}));
  EXPECT_EQ(call("GET", "/api/builds/" + std::to_string(byTag)).data()["commitMsg"].GetString(),
            std::string("Initial firmware"));

  const std::string base = "/api/builds/" + std::to_string(byHash);
  auto log = raw("GET", base + "/log");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(log.body, HasSubstr("mkimg: variant=release\n"));
  // The log records the command it ran, prefixed "# $ ", with the args given at creation.
  EXPECT_THAT(log.body, HasSubstr("# $ mkimg.sh release\n"));
  EXPECT_THAT(log.body, HasSubstr("mkimg: done\n"));

  auto list = call("GET", base + "/artifacts");
  ASSERT_EQ(list.code(), 200) << list.body;
  std::vector<std::string> paths;
  for (const auto& f : list.data().GetArray()) paths.emplace_back(f["path"].GetString());
  // The listing comes back sorted by path, with directories flattened into slash-separated names.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"SHA256SUMS", "images/app.bin", "images/boot.bin", "manifest.json"}));
  // Index 1 is images/app.bin after sorting; its 70000 bytes come from the head -c in mkimg.
  EXPECT_EQ(list.data()[1]["size"].GetInt64(), 70000);

  auto app = raw("GET", base + "/artifacts/download?path=images/app.bin");
  EXPECT_EQ(app.status, 200);
  EXPECT_EQ(app.body, std::string(70000, 'A'));
  EXPECT_FALSE(app.Header("Last-Modified").empty());
  // %2F in the query decodes to the same file as a plain slash. The range 0-4 is inclusive, so
  // five bytes come back: "BOOT-".
  auto boot = raw("GET", base + "/artifacts/download?path=images%2Fboot.bin", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(boot.status, 206);
  EXPECT_EQ(boot.body, "BOOT-");
  EXPECT_THAT(boot.Header("Content-Range"), StartsWith("bytes 0-4/"));
  auto manifest = raw("GET", base + "/artifacts/download?path=manifest.json");
  EXPECT_EQ(manifest.Header("Content-Type"), "application/json");
  EXPECT_EQ(manifest.body, "{\"variant\":\"release\"}\n");

  // byHash and byTag are both on main, so at least two; other tests of the suite may have added
  // more.
  auto page = call("GET", "/api/builds?repo=fw&branch=main&sort=created&desc=true");
  ASSERT_EQ(page.code(), 200);
  EXPECT_GE(page.data()["total"].GetInt64(), 2);

  auto deleted = call("DELETE", base);
  EXPECT_EQ(deleted.code(), 200) << deleted.body;
  auto gone = call("GET", base);
  EXPECT_EQ(gone.code(), 404);
  // A deleted task answers exactly as an unknown id does, which is the same message
  // RefusalsAClientMeets expects for 424242.
  EXPECT_EQ(gone.mesg(), "任务不存在");
  EXPECT_EQ(call("GET", base + "/log").mesg(), "任务不存在");
  // Deleting the task also removes its log file, named by the id under work/logs.
  EXPECT_FALSE(fs::exists(dir_ / "work" / "logs" / (std::to_string(byHash) + ".log")));
}

TEST_F(TaskLife, RefusalsAClientMeets) {
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> form;
    int code;
    std::string mesg;
  };
  // The repo names ".." and "..%2Ffw" are answered as unknown repositories, not as paths. "-main"
  // and "a..b" are refused as branch names, and deadbeef is refused because it is not a commit.
  const Case cases[] = {
      {"POST", "/api/builds", {{"repo", "nope"}, {"branch", "main"}, {"commit", "main"}}, 404, "仓库不存在"},
      {"POST", "/api/builds", {{"repo", ".."}, {"branch", "main"}, {"commit", "main"}}, 404, "仓库不存在"},
      {"POST", "/api/builds", {{"repo", "fw"}, {"branch", "-main"}, {"commit", "main"}}, 400, "非法分支名"},
      {"POST", "/api/builds", {{"repo", "fw"}, {"branch", "release"}, {"commit", "main"}}, 404, "分支不存在"},
      {"POST",
       "/api/builds",
       {{"repo", "fw"}, {"branch", "main"}, {"commit", "deadbeef"}},
       400,
       "无效的提交号: deadbeef"},
      {"GET", "/api/repos/fw/branches/a..b", {}, 400, "非法分支名"},
      {"GET", "/api/repos/..%2Ffw/branches", {}, 404, "仓库不存在"},
      {"GET", "/api/builds/424242", {}, 404, "任务不存在"},
      {"POST", "/api/builds/424242/cancel", {}, 404, "任务不存在"},
  };
  for (const auto& c : cases) {
    auto e = call(c.method, c.target, c.form);
    // Each refusal travels as HTTP 200; only the envelope's code tells it apart.
    EXPECT_EQ(e.status, 200) << c.target;
    EXPECT_EQ(e.code(), c.code) << c.target << ": " << e.body;
    EXPECT_EQ(e.mesg(), c.mesg) << c.target;
  }

  // The branch name is given as the commit, so it resolves to the branch's head.
  const auto id = create("feature/x", "feature/x");
  follow(id, {"success"});
  const std::string base = "/api/builds/" + std::to_string(id);
  // Cancelling a finished task is refused, and the message names the status it ended with.
  EXPECT_EQ(call("POST", base + "/cancel").mesg(), "任务已结束（success），无法取消");
  // Relative climbs, their percent-encoded form, an absolute path and backslash climbs are all
  // refused before any file is looked up.
  for (const std::string p :
       {"../../vornake.db", "%2e%2e%2f%2e%2e%2fvornake.db", "/etc/passwd", "images/..%5c..%5cx"}) {
    auto e = call("GET", base + "/artifacts/download?path=" + p);
    EXPECT_EQ(e.code(), 400) << p;
    EXPECT_EQ(e.mesg(), "非法路径") << p;
  }
  // A directory inside the output is not something to download and is reported as a missing file.
  EXPECT_EQ(call("GET", base + "/artifacts/download?path=images").mesg(), "文件不存在");
}

TEST_F(TaskLife, RunningTaskIsKeptUntilCancelled) {
  // mkimg sleeps for the second argument, so "sleep 30" keeps the task running long enough to try
  // deleting it.
  const auto id = create("main", "main", "sleep 30");
  follow(id, {"running"});
  const std::string base = "/api/builds/" + std::to_string(id);
  // A task that has not ended cannot be deleted; 409 asks the client to cancel it first.
  auto refused = call("DELETE", base);
  EXPECT_EQ(refused.code(), 409);
  EXPECT_EQ(refused.mesg(), "任务尚未结束，请先取消");
  EXPECT_EQ(call("POST", base + "/cancel").code(), 200);
  // The other end states are accepted so the wait stops early, and the next line reports which one
  // came.
  auto cancelled = follow(id, {"cancelled", "failed", "success"});
  EXPECT_STREQ(cancelled.data()["status"].GetString(), "cancelled");
  EXPECT_EQ(call("DELETE", base).code(), 200);
  EXPECT_EQ(call("GET", base).code(), 404);
}

}  // namespace
