// One build host for a whole test program: real git repositories made in a
// temp dir, a work directory with its SQLite database, a real build manager
// running a real build script, every endpoint registered by Setup on the
// process-wide router, and the real server on a loopback port.
//
//   repos/fw        main with 35 commits, dev, feature/x (one commit more),
//                   tag v1.0 on main's first commit, a remote-only branch
//                   origin/remote-only; mkimg.sh is the build script
//   repos/empty     a repository without commits
//   repos/broken    looks like a repository (a ".git" file) but git refuses it
//   repos/plain     a directory that is no repository
//   repos/notes.txt a file
//
// git is reached through a stand-in on PATH that records every call in a
// file before running the real one, so tests can tell that git did not run.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/builder/builder.h"
#include "internal/db/db.h"
#include "internal/handler/handler.h"
#include "net/url.h"
#include "proc/proc.h"
#include "qel/qel.h"
#include "sqon/sqon.h"
#include "support/envelope.h"
#include "support/files.h"
#include "support/git.h"
#include "support/http_client.h"

namespace handlertest {

namespace fs = std::filesystem;

using testsupport::ReadFile;
using testsupport::WriteFile;

// The real git: the stand-in is not on PATH yet while fixtures are made.
inline constexpr auto& git = testsupport::Git;

// The build script of repos/fw. Its first argument picks a behaviour.
inline constexpr const char* buildScript = R"(#!/bin/sh
echo "building with: $*"
case "$1" in
  fail) mkdir -p build_output; echo partial > build_output/partial.txt; exit 3 ;;
  sleep) sleep "$2" ;;
  noout) echo "nothing to collect"; exit 0 ;;
  links)
    mkdir -p build_output/sub
    printf 'AAAA' > build_output/a.bin
    printf 'BB' > build_output/sub/b.bin
    ln -s a.bin build_output/in_file
    ln -s sub build_output/in_dir
    ln -s ../a.bin build_output/sub/up_in
    ln -s /etc/passwd build_output/passwd
    ln -s /etc build_output/etcdir
    ln -s ../../../../vornake.db build_output/db
    exit 0 ;;
  outputlink) ln -s / build_output; exit 0 ;;
esac
mkdir -p build_output/sub build_output/img
printf 'AAAA' > build_output/a.bin
printf 'BBBBBBBB' > build_output/sub/b.bin
printf '0123456789abcdefghij' > build_output/img/boot.bin
echo '{"name":"fw"}' > build_output/manifest.json
echo "build done"
)";

using testsupport::Envelope;

class Host : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("handler-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    testsupport::IsolateGit(root_ / "home", "Handler Test");
    qel::LogConfig log;
    log.Path = (root_ / "servicelog").string();
    ASSERT_FALSE(qel::InitLogging(&log));
    ASSERT_FALSE(proc::BecomeSubreaper());

    makeRepos();
    installGitRecorder();

    for (const char* d : {"work/builds", "work/logs", "work/artifacts"}) fs::create_directories(root_ / d);
    db_ = vornake::db::Open((root_ / "work").string());
    manager_ = vornake::builder::New(db_, vornake::builder::Config{.RepoDir = Repos().string(),
                                                                   .Workdir = Work().string(),
                                                                   .BuildScript = "mkimg.sh",
                                                                   .OutputDir = "build_output",
                                                                   .MaxConcurrent = 2});
    vornake::handler::Setup(db_, *manager_, Repos().string(), Work().string());
    server_ = std::make_unique<testsupport::TestServer>(nullptr);
  }

  void TearDown() override {
    server_.reset();
    manager_.reset();
    db_.reset();
    fs::remove_all(root_);
  }

  static fs::path Root() { return root_; }
  static fs::path Repos() { return root_ / "repos"; }
  static fs::path Work() { return root_ / "work"; }
  static fs::path Fw() { return Repos() / "fw"; }
  static fs::path ServiceLog() { return root_ / "servicelog" / "log"; }
  static fs::path GitCalls() { return root_ / "git-calls"; }
  static std::uint16_t Port() { return server_->Port(); }
  static sqon::Operator& DB() { return *db_; }

 private:
  static void makeRepos() {
    const fs::path fw = Fw();
    fs::create_directories(fw);
    git(fw, {"init", "-q"});
    WriteFile(fw / "mkimg.sh", buildScript, fs::perms(0755));
    WriteFile(fw / "README", "firmware\n");
    git(fw, {"add", "."});
    git(fw, {"commit", "-q", "-m", "commit 1"});
    git(fw, {"tag", "v1.0"});
    for (int i = 2; i <= 35; ++i)
      git(fw, {"commit", "-q", "--allow-empty", "-m", "commit " + std::to_string(i)});
    git(fw, {"branch", "dev"});
    git(fw, {"checkout", "-q", "-b", "feature/x"});
    git(fw, {"commit", "-q", "--allow-empty", "-m", "feature work"});
    git(fw, {"checkout", "-q", "main"});
    git(fw, {"update-ref", "refs/remotes/origin/remote-only", "main"});

    fs::create_directories(Repos() / "empty");
    git(Repos() / "empty", {"init", "-q"});
    WriteFile(Repos() / "broken" / ".git", "gitdir: " + (root_ / "nowhere").string() + "\n");
    fs::create_directories(Repos() / "plain" / "src");
    WriteFile(Repos() / "notes.txt", "not a repository\n");
  }

  // A git in front of the real one that appends its arguments to GitCalls().
  static void installGitRecorder() {
    std::string real;
    std::stringstream path(std::getenv("PATH"));
    for (std::string dir; std::getline(path, dir, ':');) {
      if (::access((fs::path(dir) / "git").c_str(), X_OK) == 0) {
        real = (fs::path(dir) / "git").string();
        break;
      }
    }
    ASSERT_FALSE(real.empty());
    WriteFile(
        root_ / "bin" / "git",
        "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + GitCalls().string() + "'\nexec '" + real + "' \"$@\"\n",
        fs::perms(0755));
    setenv("PATH", ((root_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  }

  static inline fs::path root_;
  static inline std::shared_ptr<sqon::sqlite::DB> db_;
  static inline std::unique_ptr<vornake::builder::Manager> manager_;
  static inline std::unique_ptr<testsupport::TestServer> server_;
};

inline testsupport::Response Do(const testsupport::Request& req) {
  return testsupport::Fetch(Host::Port(), req);
}

inline constexpr auto& parse = testsupport::ParseEnvelope;

inline testsupport::Request Req(std::string method, std::string target,
                                std::vector<std::pair<std::string, std::string>> headers = {},
                                std::string body = "") {
  testsupport::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

inline Envelope Get(const std::string& target) {
  return parse(Do(Req("GET", target)));
}

// A form post; fields in the order given.
inline Envelope Post(const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string body;
  for (const auto& [k, v] : fields)
    body += (body.empty() ? "" : "&") + net::QueryEscape(k) + "=" + net::QueryEscape(v);
  return parse(Do(Req("POST", target, {{"Content-Type", "application/x-www-form-urlencoded"}}, body)));
}

inline Envelope Delete(const std::string& target) {
  return parse(Do(Req("DELETE", target)));
}

inline std::string str(const rapidjson::Value& v, const char* member) {
  return v[member].GetString();
}

// Creates a task on repos/fw and returns its id (0 on failure, with the test failed).
inline std::int64_t CreateTask(const std::string& branch = "main", const std::string& commit = "main",
                               const std::string& args = "", const std::string& memo = "") {
  auto e = Post("/api/builds",
                {{"repo", "fw"}, {"branch", branch}, {"commit", commit}, {"args", args}, {"memo", memo}});
  EXPECT_EQ(e.code(), 200) << e.body;
  if (e.code() != 200) return 0;
  return e.data()["id"].GetInt64();
}

// The task's reply form, polled until `done` says so (or 30 s pass).
template <class Pred>
Envelope WaitTask(std::int64_t id, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto e = Get("/api/builds/" + std::to_string(id));
    if (e.code() == 200 && done(e.data())) return e;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "task " << id << " did not get there: " << e.body;
      return e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline bool isFinal(const rapidjson::Value& task) {
  const std::string s = task["status"].GetString();
  return s == "success" || s == "failed" || s == "cancelled";
}

inline Envelope WaitFinal(std::int64_t id) {
  return WaitTask(id, isFinal);
}

// Waits until no task is queued or running, so that nothing else runs git.
inline void WaitIdle() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto row = sqon::QueryRow(
        Host::DB(), "SELECT COUNT(*) AS n FROM builds WHERE repo='fw' AND status IN ('queued','running')");
    if (row && row->Int("n") == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "builds still busy";
}

// Number of git runs recorded so far.
inline std::size_t GitRuns() {
  const std::string calls = ReadFile(Host::GitCalls());
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n'));
}

}  // namespace handlertest
