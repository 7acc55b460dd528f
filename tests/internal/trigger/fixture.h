// What the trigger tests share: a temp directory holding a repository root
// with a real bare repository "fw" (pushed to like a server's), a working
// clone to push from, a work directory with the real SQLite build database,
// a real build manager running a real build script, and the service log in
// a file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/builder/builder.h"
#include "internal/db/db.h"
#include "qel/qel.h"
#include "sqon/sqlite/sqlite.h"
#include "sqon/sqon.h"
#include "support/files.h"
#include "support/git.h"
#include "support/temp_dir.h"

namespace triggertest {

namespace fs = std::filesystem;
inline constexpr auto& git = testsupport::Git;

// Its first argument picks a behaviour: "sleep N" holds the branch busy.
inline constexpr const char* buildScript = R"(#!/bin/sh
case "$1" in
  sleep) echo sleeping; sleep "$2" ;;
esac
mkdir -p build_output
echo "built with: $*" > build_output/out.txt
)";

class Site {
 public:
  Site() {
    testsupport::IsolateGit(dir_.path() / "home", "Trigger Test");
    qel::LogConfig log;
    log.Path = (dir_.path() / "servicelog").string();
    EXPECT_FALSE(qel::InitLogging(&log));
    fs::create_directories(Repos());
    for (const char* d : {"work/builds", "work/logs", "work/artifacts"})
      fs::create_directories(dir_.path() / d);
    git(dir_.path(), {"init", "-q", "--bare", Fw().string()});
    git(dir_.path(), {"clone", "-q", Fw().string(), Clone().string()});
    testsupport::WriteFile(Clone() / "mkimg.sh", buildScript, fs::perms(0755));
    git(Clone(), {"add", "."});
    git(Clone(), {"commit", "-q", "-m", "first"});
    git(Clone(), {"push", "-q", "origin", "HEAD:main"});
    Open();
  }
  ~Site() { Close(); }

  void Open() {
    db_ = vornake::db::Open(Work().string());
    manager_ = vornake::builder::New(db_, vornake::builder::Config{.RepoDir = Repos().string(),
                                                                   .Workdir = Work().string(),
                                                                   .BuildScript = "mkimg.sh",
                                                                   .OutputDir = "build_output",
                                                                   .MaxConcurrent = 2});
  }
  // The manager ends running builds' waits; queued tasks stay queued.
  void Close() {
    manager_.reset();
    db_.reset();
  }

  fs::path Root() const { return dir_.path(); }
  fs::path Repos() const { return dir_.path() / "repos"; }
  fs::path Work() const { return dir_.path() / "work"; }
  fs::path Fw() const { return Repos() / "fw"; }
  fs::path Clone() const { return dir_.path() / "clone"; }
  fs::path ServiceLog() const { return dir_.path() / "servicelog" / "log"; }
  const std::shared_ptr<sqon::sqlite::DB>& DB() const { return db_; }
  vornake::builder::Manager& Manager() { return *manager_; }

  // A new commit on the clone's branch (made when missing), pushed; its hash.
  std::string Push(const std::string& branch, const std::string& message = "work") {
    git(Clone(), {"checkout", "-q", "-B", branch});
    git(Clone(), {"commit", "-q", "--allow-empty", "-m", message});
    git(Clone(), {"push", "-q", "-f", "origin", "HEAD:refs/heads/" + branch});
    return git(Clone(), {"rev-parse", "HEAD"});
  }

  sqon::Records Tasks(const std::string& where = "1") const {
    sqon::Records rows;
    sqon::FetchRow(sqon::Query(*db_, "SELECT * FROM builds WHERE " + where + " ORDER BY id"),
                   [&](sqon::Record r) {
                     rows.push_back(std::move(r));
                     return true;
                   });
    return rows;
  }

  // Polls until `done` holds (true) or a generous deadline passes (false).
  template <class Pred>
  static bool WaitFor(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  testsupport::TempDir dir_{"trigger-test"};
  std::shared_ptr<sqon::sqlite::DB> db_;
  std::unique_ptr<vornake::builder::Manager> manager_;
};

// A stored hash is abbreviated: whether it names the full one.
inline bool Names(const std::string& stored, const std::string& full) {
  return !stored.empty() && full.starts_with(stored);
}

}  // namespace triggertest
