// vornakectl run as a user runs it, against the real service over loopback
// HTTP with a real repository whose build script writes known logs and
// outputs: exit statuses, byte-exact followed logs, refusals, an
// unreachable service, tokens, and checked artifact downloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/checksum/checksum.h"
#include "proc/proc.h"
#include "support/envelope.h"
#include "support/files.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ReadFile;
using testsupport::WriteFile;

// std::getenv gives null when the variable is unset, so VORNAKE_BINARY_DIR must be set before
// these tests run.
std::string ctlPath() {
  return std::string(std::getenv("VORNAKE_BINARY_DIR")) + "/src/vornakectl/vornakectl";
}

// $1 picks what the build does; $2 is a gate file for "gate".
const char* kScript =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  ok) printf 'line one\\n'; printf 'no line feed at the end, \\344\\270\\255'\n"
    "      mkdir -p build_output/img; printf boot > build_output/img/boot.bin\n"
    "      printf '{\"name\": \"fw\"}' > build_output/manifest.json\n"
    "      head -c 300000 /dev/zero | tr '\\0' x > build_output/app.bin ;;\n"
    "  fail) echo 'about to fail'; echo 'on stderr' >&2; exit 3 ;;\n"
    "  slow) for i in 1 2 3 4 5; do echo \"slow line $i\"; sleep 0.2; done ;;\n"
    "  big) seq 1 400000 ;;\n"
    "  gate) echo waiting; while [ ! -e \"$2\" ]; do sleep 0.02; done; echo released ;;\n"
    "esac\n";

// One service, one repository and one temporary root live for the whole suite, so builds made by
// earlier tests stay in the service's history. Tests that count things therefore compare against a
// snapshot or filter by a branch that only they use.
class Ctl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The root is named after the process id, so concurrent runs of this binary use separate
    // directories; whatever a former run with the same id left is removed first.
    root_ = fs::temp_directory_path() / ("vornakectl-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    testsupport::IsolateHome(root_ / "home");
    testsupport::InitScriptRepo(root_ / "repos" / "fw", kScript, "Firmware");
    // The extra branches give the cancel, badge and latest-artifact tests builds no other test
    // makes, so their "nothing yet" checks and list queries see only their own builds.
    for (const char* b : {"feature/x", "badge/one", "latest"})
      testsupport::GitAsTest(root_ / "repos" / "fw", {"branch", b});
    service_ = std::make_unique<testsupport::Service>(
        root_, testsupport::BaseConf(root_) + "max_concurrent_builds: 3\n");
  }
  static void TearDownTestSuite() {
    // The service is stopped before its directory is removed, so it is no longer writing logs or
    // artifacts into files being deleted.
    service_.reset();
    fs::remove_all(root_);
  }

  static std::string url() { return "http://127.0.0.1:" + std::to_string(service_->Port()); }

  static proc::Result ctl(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // --url and the suite's address are put ahead of the command's own arguments; env entries are
    // NAME=value strings added to the child's environment.
    args.insert(args.begin(), {ctlPath(), "--url", url()});
    return run(std::move(args), std::move(env));
  }
  static proc::Result run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    proc::SpawnOptions o;
    o.argv = std::move(argv);
    o.in = proc::Stream::Null();
    // The caller's own token must not leak into the tests that go without.
    o.extraEnv = std::move(env);
    // Each variable is set empty unless the caller already gave it, so a token or URL in the
    // environment running the tests cannot sway the outcome, while a test's own value still wins.
    for (const std::string name : {"VORNAKE_TOKEN=", "VORNAKE_URL="}) {
      if (std::none_of(o.extraEnv.begin(), o.extraEnv.end(),
                       [&](const auto& e) { return e.starts_with(name); }))
        o.extraEnv.push_back(name);
    }
    return proc::Run(std::move(o));
  }

  static std::string buildLog(std::int64_t id) {
    // The service's stored log for a task, the reference that a followed or printed log must equal
    // byte for byte.
    return ReadFile(root_ / "work" / "logs" / (std::to_string(id) + ".log"));
  }
  // "task ID" is the first line standard error holds after a followed build's creation.
  static std::int64_t followedId(const std::string& err) {
    EXPECT_THAT(err, StartsWith("task "));
    // A missing prefix records a failure and gives 0 instead of letting stoll throw; stoll stops
    // at the first non-digit, so "task 12: success" yields 12.
    return err.starts_with("task ") ? std::stoll(err.substr(5)) : 0;
  }
  static testsupport::Envelope api(const std::string& target) {
    // Only the target is set, so no token is sent; the envelope's code and data are then read
    // apart from the HTTP status.
    testsupport::Request r;
    r.target = target;
    return testsupport::ParseEnvelope(testsupport::Fetch(static_cast<std::uint16_t>(service_->Port()), r));
  }

  static inline fs::path root_;
  static inline std::unique_ptr<testsupport::Service> service_;
};

struct FollowCase {
  // The word passed to the build script, which picks its branch of kScript.
  std::string args;
  // Expected vornakectl exit status: 1 for a failed build even though the script itself exits 3.
  int exit;
  // The outcome word printed after the task id on standard error.
  std::string status;
  std::string scriptOutput;  // a part of the log the script wrote
};

TEST_F(Ctl, BuildFollowCopiesTheWholeLogAndExitsWithTheOutcome) {
  const std::vector<FollowCase> cases{
      {"ok", 0, "success", "line one\nno line feed at the end, \xe4\xb8\xad"},
      {"fail", 1, "failed", "about to fail\non stderr\n"},
      {"slow", 0, "success", "slow line 1\nslow line 2\nslow line 3\nslow line 4\nslow line 5\n"},
      // More than one piece of the log's copy.
      {"big", 0, "success", "\n199999\n200000\n200001\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // --follow streams the build's log to standard output and reports the task id and outcome on
    // standard error.
    const auto r = ctl({"build", "fw", "main", "main", "--args", c.args, "--follow"});
    EXPECT_EQ(r.status.ExitCode(), c.exit) << r.err;
    const std::int64_t id = followedId(r.err);
    EXPECT_THAT(r.err, HasSubstr("task " + std::to_string(id) + ": " + c.status + "\n"));
    // The followed copy must be the whole stored log, including the ok case's last line, which has
    // no line feed, and the big case's output of several megabytes.
    EXPECT_EQ(r.out, buildLog(id));
    EXPECT_THAT(r.out, HasSubstr(c.scriptOutput));
  }
}

TEST_F(Ctl, ACancelledFollowedBuildExitsTwoWithItsWholeLog) {
  const fs::path gate = root_ / "gate-cancel";
  proc::Result followed;
  // A followed build blocks until it ends, so it runs on its own thread while this one finds and
  // cancels the task.
  std::thread follower([&] {
    followed = ctl({"build", "fw", "feature/x", "main", "--args", "gate " + gate.string(), "-f"});
  });
  // The task is found through the list; its log shows the script waiting.
  std::int64_t id = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 20 ms for up to 60 s; a running task is taken only once its log shows "waiting",
  // so the cancel lands while the script sits in its gate loop, which cannot end because the gate
  // file is never made.
  while (id == 0 && std::chrono::steady_clock::now() < deadline) {
    const auto e = api("/api/builds?status=running&branch=feature/x");
    if (e.code() == 200 && e.data()["list"].Size() > 0) {
      const std::int64_t running = e.data()["list"][0]["id"].GetInt64();
      if (ReadFile(root_ / "work" / "logs" / (std::to_string(running) + ".log")).find("waiting") !=
          std::string::npos)
        id = running;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(id, 0);
  const auto cancel = ctl({"cancel", std::to_string(id)});
  EXPECT_EQ(cancel.status.ExitCode(), 0) << cancel.err;
  follower.join();
  // A cancelled build makes the follower exit 2 after copying the log up to the cancel.
  EXPECT_EQ(followed.status.ExitCode(), 2) << followed.err;
  EXPECT_EQ(followedId(followed.err), id);
  EXPECT_EQ(followed.out, buildLog(id));
  EXPECT_THAT(followed.out, HasSubstr("waiting\n"));
  // Cancelling what has ended is refused, with the service's message.
  const auto again = ctl({"cancel", std::to_string(id)});
  // Exit 3 marks a request the service refused; standard error carries the envelope's code, here
  // 400.
  EXPECT_EQ(again.status.ExitCode(), 3);
  EXPECT_THAT(again.err, HasSubstr("400 "));
}

TEST_F(Ctl, WaitPrintsTheIdAndEndsWithTheBuild) {
  // --wait prints only the id on standard output, then waits and reports the outcome on standard
  // error, exiting 1 for a failed build.
  const auto r = ctl({"build", "fw", "main", "main", "--args", "fail", "--wait"});
  EXPECT_EQ(r.status.ExitCode(), 1);
  ASSERT_THAT(r.out, ::testing::MatchesRegex("[0-9]+\n"));
  EXPECT_THAT(r.err, HasSubstr(": failed"));
  // Without --wait or --follow the command returns once the task is created, printing its id.
  const auto queued = ctl({"build", "fw", "main", "main", "--memo", "just queued"});
  EXPECT_EQ(queued.status.ExitCode(), 0);
  ASSERT_THAT(queued.out, ::testing::MatchesRegex("[0-9]+\n"));
  // The trailing line feed is cut off the printed id before it is passed back; logs -f waits out
  // the queued build and must match the stored log.
  const auto logs = ctl({"logs", "-f", queued.out.substr(0, queued.out.size() - 1)});
  EXPECT_EQ(logs.status.ExitCode(), 0) << logs.err;
  // stoll ignores the trailing line feed, so the raw output can be used here.
  EXPECT_EQ(logs.out, buildLog(std::stoll(queued.out)));
  // Once the build has ended, plain logs prints the same bytes as the followed copy.
  const auto plain = ctl({"logs", queued.out.substr(0, queued.out.size() - 1)});
  EXPECT_EQ(plain.out, logs.out);
}

TEST_F(Ctl, RefusalsExitThreeWithTheEnvelopesCodeAndMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"build", "fw", "nosuch", "main"}, "404 分支不存在"},
      {{"build", "nosuch", "main", "main"}, "404 仓库不存在"},
      {{"build", "fw", "main", "0000000"}, "400 无效的提交号: 0000000"},
      {{"status", "999999"}, "404 任务不存在"},
      {{"logs", "999999"}, "404 任务不存在"},
      {{"logs", "-f", "999999"}, "404 任务不存在"},
      {{"rm", "999999"}, "404 任务不存在"},
      {{"artifacts", "999999"}, "404 任务不存在"},
      {{"branches", "nosuch"}, "404 仓库不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // Every refusal exits 3, shows the envelope's code and message on standard error and prints
    // nothing on standard output.
    const auto r = ctl(c.args);
    EXPECT_EQ(r.status.ExitCode(), 3);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Ctl, AnUnreachableServiceExitsFour) {
  // The port comes from FreePort and the URL goes in VORNAKE_URL rather than --url, so the
  // variable is read too; exit 4 marks a service that cannot be reached, apart from 3 for
  // refusals.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"build", "fw", "main", "main"}, {"status", "1"}, {"repos"}}) {
    auto argv = args;
    argv.insert(argv.begin(), ctlPath());
    const auto r = run(argv, {"VORNAKE_URL=" + nowhere});
    EXPECT_EQ(r.status.ExitCode(), 4) << r.err;
    EXPECT_THAT(r.err, HasSubstr("cannot reach the service"));
  }
}

TEST_F(Ctl, ATokenIsSentFromTheOptionTheFileOrTheEnvironment) {
  const fs::path dir = root_ / "tokens";
  fs::create_directories(dir / "work");
  // A second service with its own work directory, but the same repositories, asks for a token even
  // for reads, so listing repos needs one.
  testsupport::Service guarded(dir, "repo: " + (root_ / "repos").string() +
                                        "\nworkdir: " + (dir / "work").string() +
                                        "\napi_tokens: [s3cret]\napi_tokens_for_reads: true\n");
  const std::string at = "http://127.0.0.1:" + std::to_string(guarded.Port());
  // The file ends in a line feed, which must not end up in the token sent.
  WriteFile(dir / "token", "s3cret\n");
  const auto without = run({ctlPath(), "--url", at, "repos"});
  // A missing token and a wrong one are both refusals with exit 3; the missing one shows 401.
  EXPECT_EQ(without.status.ExitCode(), 3);
  EXPECT_THAT(without.err, HasSubstr("401"));
  const auto wrong = run({ctlPath(), "--url", at, "--token", "nope", "repos"});
  EXPECT_EQ(wrong.status.ExitCode(), 3);
  // The right token passes through each of the three sources alone: option, file, environment.
  for (const auto& [argv, env] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{ctlPath(), "--url", at, "--token", "s3cret", "repos"}, {}},
           {{ctlPath(), "--url", at, "--token-file", (dir / "token").string(), "repos"}, {}},
           {{ctlPath(), "repos"}, {"VORNAKE_URL=" + at, "VORNAKE_TOKEN=s3cret"}},
       }) {
    const auto r = run(argv, env);
    EXPECT_EQ(r.status.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "fw\n");
  }
}

TEST_F(Ctl, ArtifactsAreDownloadedWithTheirPathsAndChecked) {
  const auto built = ctl({"build", "fw", "main", "main", "--args", "ok", "--wait"});
  ASSERT_EQ(built.status.ExitCode(), 0) << built.err;
  const std::string id = built.out.substr(0, built.out.size() - 1);
  const fs::path out = root_ / ("out-" + id);
  // -o names the directory the artifacts are written to, each at its path relative to the build's
  // output.
  const auto r = ctl({"artifacts", id, "-o", out.string()});
  ASSERT_EQ(r.status.ExitCode(), 0) << r.err;
  EXPECT_EQ(ReadFile(out / "img" / "boot.bin"), "boot");
  // A file that is JSON itself is a file, not a reply.
  EXPECT_EQ(ReadFile(out / "manifest.json"), "{\"name\": \"fw\"}");
  EXPECT_EQ(ReadFile(out / "app.bin"), std::string(300000, 'x'));
  // No .part file may be left beside a completed download.
  EXPECT_FALSE(fs::exists(out / "app.bin.part"));
  EXPECT_EQ(r.err, "");  // piped: no progress bar
  // What it printed is what sha256sum checks.
  WriteFile(out / "SUMS", r.out);
  // sha256sum runs in the output directory so the relative paths ctl printed resolve there.
  proc::SpawnOptions o;
  o.argv = {"sha256sum", "-c", "SUMS"};
  o.cwd = out.string();
  o.in = proc::Stream::Null();
  const auto check = proc::Run(o);
  EXPECT_TRUE(check.status.Success()) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("img/boot.bin: OK"));
  EXPECT_THAT(check.out, HasSubstr("app.bin: OK"));
}

TEST_F(Ctl, ReadingCommandsPrintLinesTablesOrJson) {
  const auto built = ctl({"build", "fw", "main", "main", "--args", "fail", "--memo", "备注 m", "--wait"});
  const std::string id = built.out.substr(0, built.out.size() - 1);

  const auto status = ctl({"status", id});
  EXPECT_EQ(status.status.ExitCode(), 0);
  // The one-line status holds id, outcome, repository, branch, commit hash and three timestamps,
  // each a date and a time.
  EXPECT_THAT(status.out,
              ::testing::MatchesRegex(id + " failed fw main [0-9a-f]+ created [-0-9]+ [:0-9]+ started "
                                           "[-0-9]+ [:0-9]+ finished [-0-9]+ [:0-9]+\n"));
  const auto json = ctl({"status", id, "--json"});
  rapidjson::Document doc;
  doc.Parse(json.out.c_str());
  ASSERT_TRUE(doc.IsObject()) << json.out;
  EXPECT_STREQ(doc["memo"].GetString(), "备注 m");
  EXPECT_EQ(doc["id"].GetInt64(), std::stoll(id));

  const auto list = ctl({"list", "--status", "failed", "--repo", "fw", "--limit", "1"});
  EXPECT_EQ(list.status.ExitCode(), 0) << list.err;
  EXPECT_THAT(list.out, StartsWith("ID"));
  EXPECT_THAT(list.out, HasSubstr("\n" + id + " "));
  // The memo, space included, is the last column of its row.
  EXPECT_THAT(list.out, HasSubstr("备注 m\n"));
  const auto listJson = ctl({"list", "--json", "--status", "failed"});
  doc.Parse(listJson.out.c_str());
  ASSERT_TRUE(doc.IsObject()) << listJson.out;
  EXPECT_GE(doc["total"].GetInt64(), 1);

  EXPECT_EQ(ctl({"repos"}).out, "fw\n");
  // Branches come back sorted by name, not in the order SetUpTestSuite made them, with the default
  // branch among them.
  EXPECT_EQ(ctl({"branches", "fw"}).out, "badge/one\nfeature/x\nlatest\nmain\n");
  EXPECT_THAT(ctl({"commits", "fw", "feature/x", "--count", "1"}).out,
              ::testing::MatchesRegex("[0-9a-f]+  [-0-9]+ [:0-9]+  Firmware\n"));

  const auto removed = ctl({"rm", id});
  EXPECT_EQ(removed.status.ExitCode(), 0) << removed.err;
  // After rm the task is gone, so status is refused with exit 3.
  EXPECT_EQ(ctl({"status", id}).status.ExitCode(), 3);
}

// The sums files beside the artifact directories of all builds so far.
std::set<fs::path> sumsFiles(const fs::path& work) {
  std::set<fs::path> found;
  // The error_code forms keep a missing artifacts directory from throwing; the iterator then
  // starts at the end and the set stays empty.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(work / "artifacts", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Sums files are picked by their .sha256 extension at any depth under work/artifacts.
    if (it->path().extension() == ".sha256") found.insert(it->path());
  }
  return found;
}

// Runs a command in dir with no standard input, for sha256sum and tar working on relative paths.
proc::Result runIn(const fs::path& dir, std::vector<std::string> argv) {
  proc::SpawnOptions o;
  o.argv = std::move(argv);
  o.cwd = dir.string();
  o.in = proc::Stream::Null();
  return proc::Run(std::move(o));
}

TEST_F(Ctl, ChecksumsAreListedSentWithDownloadsArchivedAndChecked) {
  // Earlier tests leave their own sums files behind, so only a file absent from this snapshot can
  // belong to this build.
  const auto before = sumsFiles(root_ / "work");
  const auto built = ctl({"build", "fw", "main", "main", "--args", "ok", "--wait"});
  ASSERT_EQ(built.status.ExitCode(), 0) << built.err;
  const std::string id = built.out.substr(0, built.out.size() - 1);
  std::set<fs::path> added;
  for (const auto& f : sumsFiles(root_ / "work"))
    if (!before.count(f)) added.insert(f);
  ASSERT_EQ(added.size(), 1u);
  const fs::path sums = *added.begin();
  // For a sums file X.sha256, the build's artifact directory is X beside it.
  const fs::path dir = sums.parent_path() / sums.stem();

  // What sha256sum says of the collected files is what the list says.
  const auto listed = api("/api/builds/" + id + "/artifacts");
  ASSERT_EQ(listed.code(), 200);
  std::map<std::string, std::string> expected;
  for (const char* path : {"app.bin", "img/boot.bin", "manifest.json"}) {
    const auto r = runIn(dir, {"sha256sum", path});
    ASSERT_TRUE(r.status.Success()) << r.err;
    // The first 64 characters of sha256sum's output are the hex digest.
    expected[path] = r.out.substr(0, 64);
  }
  // Each listed entry's sha256 must match; a path not in the map would compare against an empty
  // string and fail.
  for (const auto& entry : listed.data().GetArray())
    EXPECT_EQ(entry["sha256"].GetString(), expected[entry["path"].GetString()]) << entry["path"].GetString();

  // The digest of the whole file, also on a range of it.
  testsupport::Request range;
  range.target = "/api/builds/" + id + "/artifacts/download?path=app.bin";
  range.headers = {{"Range", "bytes=0-9"}};
  const auto part = testsupport::Fetch(static_cast<std::uint16_t>(service_->Port()), range);
  EXPECT_EQ(part.status, 206);
  // The hex digest is turned back into bytes, then into base64, the form both headers carry; they
  // describe the whole file, not the ten bytes sent.
  const std::string b64 = vornake::checksum::Base64(*vornake::checksum::FromHex(expected["app.bin"]));
  EXPECT_EQ(part.Header("Repr-Digest"), "sha-256=:" + b64 + ":");
  EXPECT_EQ(part.Header("Digest"), "sha-256=" + b64);

  // The archive checks itself.
  const fs::path unpacked = root_ / ("unpacked-" + id);
  fs::create_directories(unpacked);
  testsupport::Request archive;
  archive.target = "/api/builds/" + id + "/artifacts/archive";
  WriteFile(unpacked / "all.tar.gz",
            testsupport::Fetch(static_cast<std::uint16_t>(service_->Port()), archive).body);
  ASSERT_TRUE(runIn(unpacked, {"tar", "-xzf", "all.tar.gz"}).status.Success());
  // The archive holds its own SHA256SUMS, listing the three files in path order.
  const auto check = runIn(unpacked, {"sha256sum", "-c", "SHA256SUMS"});
  EXPECT_TRUE(check.status.Success()) << check.out << check.err;
  EXPECT_EQ(check.out, "app.bin: OK\nimg/boot.bin: OK\nmanifest.json: OK\n");

  // A file changed after collection is caught and not kept.
  WriteFile(dir / "img" / "boot.bin", "tampered");
  const fs::path out = root_ / ("tampered-" + id);
  const auto r = ctl({"artifacts", id, "-o", out.string()});
  // A mismatch exits 1; the bad file and any partial copy are gone, while files that checked out,
  // such as app.bin, stay.
  EXPECT_EQ(r.status.ExitCode(), 1);
  EXPECT_THAT(r.err, HasSubstr("img/boot.bin: checksum mismatch"));
  EXPECT_FALSE(fs::exists(out / "img" / "boot.bin"));
  EXPECT_FALSE(fs::exists(out / "img" / "boot.bin.part"));
  EXPECT_TRUE(fs::exists(out / "app.bin"));

  // The sums go with their task.
  ASSERT_EQ(ctl({"rm", id}).status.ExitCode(), 0);
  // Removing the task also removes its sums file and artifact directory.
  EXPECT_FALSE(fs::exists(sums));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Ctl, BadgesShowTheLatestFinishedBuildOfTheBranch) {
  const std::string path = "/api/repos/fw/branches/badge/one/badge.svg";
  auto fetch = [&](const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    testsupport::Request r;
    r.target = target;
    r.headers = std::move(headers);
    return testsupport::Fetch(static_cast<std::uint16_t>(service_->Port()), r);
  };
  // Checks the badge's headers, text and fill colour, then sends the same request with the ETag it
  // got and expects 304; the ETag is returned so a changed badge can be told apart.
  auto expectBadge = [&](const std::string& target, const std::string& status, const std::string& color) {
    const auto r = fetch(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "image/svg+xml");
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
    EXPECT_THAT(r.body, StartsWith("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_THAT(r.body, HasSubstr(">" + status + "</text>"));
    EXPECT_THAT(r.body, HasSubstr("fill=\"" + color + "\""));
    // An unchanged badge costs a 304.
    const auto again = fetch(target, {{"If-None-Match", r.Header("ETag")}});
    EXPECT_EQ(again.status, 304);
    return r.Header("ETag");
  };
  // Before any build on badge/one, the badge reads unknown in grey.
  const std::string unknownTag = expectBadge(path, "unknown", "#9f9f9f");

  ASSERT_EQ(ctl({"build", "fw", "badge/one", "main", "--args", "ok", "--wait"}).status.ExitCode(), 0);
  EXPECT_NE(expectBadge(path, "success", "#4c1"), unknownTag);
  ASSERT_EQ(ctl({"build", "fw", "badge/one", "main", "--args", "fail", "--wait"}).status.ExitCode(), 1);
  expectBadge(path, "failed", "#e05d44");
  // ?args= looks only at builds made with those arguments.
  expectBadge(path + "?args=ok", "success", "#4c1");
  expectBadge(path + "?args=nothing", "unknown", "#9f9f9f");

  // The gate file is never created, so this build can only end by being cancelled.
  const auto queued =
      ctl({"build", "fw", "badge/one", "main", "--args", "gate " + (root_ / "never").string()});
  const std::string id = queued.out.substr(0, queued.out.size() - 1);
  ASSERT_EQ(ctl({"cancel", id}).status.ExitCode(), 0);
  // logs -f returns 2 only once the cancelled build has ended, so the badge is read after the
  // cancel has taken effect.
  ASSERT_EQ(ctl({"logs", "-f", id}).status.ExitCode(), 2);
  expectBadge(path, "cancelled", "#9f9f9f");

  struct Bad {
    std::string target;
    int code;
  };
  for (const auto& bad :
       std::vector<Bad>{{"/api/repos/nosuch/branches/main/badge.svg", 404},
                        {"/api/repos/fw/branches/x/../../y/badge.svg", 301},  // the router cleans paths first
                        {"/api/repos/fw/branches/%2e%2e/badge.svg", 400},
                        {"/api/repos/fw/branches/a%00b/badge.svg", 400},
                        {"/api/repos/..%2ffw/branches/main/badge.svg", 404}}) {
    const auto e = testsupport::ParseEnvelope(fetch(bad.target));
    // A refusal may come as an HTTP error status or as a 200 whose envelope carries the code, and
    // either form passes; no case may produce an SVG.
    EXPECT_TRUE(e.status == 200 ? e.code() == bad.code : e.status == bad.code) << bad.target << " " << e.body;
    EXPECT_THAT(e.body, ::testing::Not(HasSubstr("<svg"))) << bad.target;
  }
}

TEST_F(Ctl, LatestArtifactsAreTheNewestSuccessfulBuildsEvenPastANewerFailure) {
  auto fetch = [&](const std::string& target) {
    testsupport::Request r;
    r.target = target;
    return testsupport::Fetch(static_cast<std::uint16_t>(service_->Port()), r);
  };
  const std::string base = "/api/repos/fw/branches/latest/latest/artifacts/";
  // Before any build on branch latest there is no successful build to serve.
  auto none = testsupport::ParseEnvelope(fetch(base + "download?path=img/boot.bin"));
  EXPECT_EQ(none.code(), 404);
  EXPECT_EQ(none.mesg(), "该分支没有成功的编译");

  const auto ok = ctl({"build", "fw", "latest", "main", "--args", "ok", "--wait"});
  ASSERT_EQ(ok.status.ExitCode(), 0);
  const std::string okId = ok.out.substr(0, ok.out.size() - 1);
  // A failed build after the good one must not take its place as the latest.
  ASSERT_EQ(ctl({"build", "fw", "latest", "main", "--args", "fail", "--wait"}).status.ExitCode(), 1);

  const auto file = fetch(base + "download?path=img/boot.bin");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "boot");
  // X-Vornake-Task names the build the files were served from, the successful one.
  EXPECT_EQ(file.Header("X-Vornake-Task"), okId);
  const auto archive = fetch(base + "archive");
  EXPECT_EQ(archive.status, 200);
  EXPECT_EQ(archive.Header("Content-Type"), "application/gzip");
  EXPECT_EQ(archive.Header("X-Vornake-Task"), okId);
  EXPECT_THAT(archive.Header("Content-Disposition"), HasSubstr("fw-latest-" + okId + ".tar.gz"));
  // A path climbing out of the artifact directory is refused with the service's message.
  EXPECT_EQ(testsupport::ParseEnvelope(fetch(base + "download?path=../x")).mesg(), "非法路径");
  EXPECT_EQ(testsupport::ParseEnvelope(fetch("/api/repos/fw/branches/main2/latest/artifacts/archive")).code(),
            404);
}

TEST_F(Ctl, HelpAndUsage) {
  const auto top = ctl({"--help"});
  EXPECT_EQ(top.status.ExitCode(), 0);
  for (const char* command :
       {"build", "logs", "status", "list", "cancel", "rm", "artifacts", "repos", "branches", "commits"}) {
    // The top-level help lists each command indented by two spaces, and each command's own help
    // starts with its usage line.
    EXPECT_THAT(top.out, HasSubstr(std::string("  ") + command));
    const auto help = ctl({command, "--help"});
    EXPECT_EQ(help.status.ExitCode(), 0) << command;
    EXPECT_THAT(help.out, StartsWith(std::string("usage: vornakectl ") + command));
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{{{}, "usage: vornakectl"},
                                         {{"frobnicate"}, "unknown command frobnicate"},
                                         {{"status"}, "usage: vornakectl status ID"},
                                         {{"status", "1", "2"}, "usage: vornakectl status ID"},
                                         {{"status", "x1"}, "not a task id: x1"},
                                         {{"repos", "--wait"}, "repos takes no option --wait"},
                                         {{"build", "fw", "main", "--args"}, "--args needs a value"}}) {
    const auto r = ctl(c.args);
    // Every misuse, from missing arguments to unknown options, exits 64 and names the problem on
    // standard error.
    EXPECT_EQ(r.status.ExitCode(), 64);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

}  // namespace
