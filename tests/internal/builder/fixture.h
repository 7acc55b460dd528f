// A build host in a temp dir: git repositories made with the git CLI, a work
// directory with its SQLite database, the service log in a file, and helpers
// that insert tasks and wait for their rows.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/builder/builder.h"
#include "internal/db/db.h"
#include "proc/proc.h"
#include "qel/qel.h"
#include "sqon/sqon.h"
#include "support/files.h"
#include "support/git.h"

namespace buildtest {

namespace fs = std::filesystem;
using vornake::builder::Config;
using vornake::builder::Manager;

using testsupport::ReadFile;
using testsupport::WriteFile;

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

inline constexpr auto& git = testsupport::Git;

// The whole process: git must not read the host's configuration, and killed
// build trees are re-parented to the test process, which reaps them.
class HostEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("builder-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    testsupport::IsolateGit(root_ / "home", "Builder Test");
    qel::LogConfig log;
    log.Path = (root_ / "servicelog").string();
    ASSERT_FALSE(qel::InitLogging(&log));
    ASSERT_FALSE(proc::BecomeSubreaper());
  }
  void TearDown() override { fs::remove_all(root_); }

  static fs::path ServiceLog() { return root_ / "servicelog" / "log"; }
  static fs::path Root() { return root_; }

 private:
  static inline fs::path root_;
};

// Every test of a build host runs in the one host environment.
inline const auto* const kHostEnvironment = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

// The mode of a build script in a test repository.
inline const fs::perms kExec = fs::perms(0755);

// Shell lines that wait (up to a minute) until the file named by `path`
// exists; the script fails when it never comes.
inline std::string awaitFile(const std::string& path) {
  const std::string loop = R"SH(i=0
while [ ! -e "$awaited" ]; do
  sleep 0.02
  i=$((i+1))
  if [ $i -gt 3000 ]; then exit 1; fi
done
)SH";
  return "awaited=\"" + path + "\"\n" + loop;
}

struct Task {
  Task(std::string repo, std::string branch = "main", std::string commit = "", std::string args = "")
      : repo(std::move(repo)), branch(std::move(branch)), commit(std::move(commit)), args(std::move(args)) {}
  std::string repo;
  std::string branch;
  std::string commit;  // empty: the branch's head
  std::string args;
};

class BuildHost : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = HostEnvironment::Root() / ("host" + std::to_string(++n));
    for (const char* d : {"repos", "work/builds", "work/logs", "work/artifacts"})
      fs::create_directories(dir_ / d);
    db_ = vornake::db::Open((dir_ / "work").string());
  }
  void TearDown() override { manager_.reset(); }

  fs::path repos() const { return dir_ / "repos"; }
  fs::path work() const { return dir_ / "work"; }

  // A repository whose branch main holds the given files (path, content, mode).
  struct File {
    std::string path;
    std::string content;
    fs::perms mode = fs::perms(0644);
  };
  fs::path makeRepo(const std::string& name, const std::vector<File>& files) {
    fs::path repo = repos() / name;
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    commitFiles(repo, files, "initial");
    return repo;
  }
  std::string commitFiles(const fs::path& repo, const std::vector<File>& files, const std::string& msg) {
    for (const auto& f : files) {
      WriteFile(repo / f.path, f.content, f.mode);
      git(repo, {"add", f.path});
    }
    git(repo, {"commit", "-q", "--allow-empty", "-m", msg});
    return git(repo, {"rev-parse", "--short", "HEAD"});
  }

  Manager& start(int maxConcurrent, std::string script = "mkimg.sh", std::string output = "build_output") {
    Config cfg;
    cfg.RepoDir = repos().string();
    cfg.Workdir = work().string();
    cfg.BuildScript = std::move(script);
    cfg.OutputDir = std::move(output);
    cfg.MaxConcurrent = maxConcurrent;
    cfg.GitTimeout = gitTimeout_;
    if (configure_) configure_(cfg);
    manager_ = vornake::builder::New(db_, cfg);
    return *manager_;
  }

  // Inserts a queued row as the create endpoint does and submits it.
  std::int64_t submit(const Task& t) {
    std::int64_t id = insert(t);
    manager_->Submit(id);
    return id;
  }
  std::int64_t insert(const Task& t) {
    std::string commit =
        t.commit.empty() ? git(repos() / t.repo, {"rev-parse", "--short", t.branch}) : t.commit;
    auto res =
        sqon::Exec(*db_,
                   "INSERT INTO builds(repo,branch,commit_hash,commit_msg,args,memo,status,created_at) "
                   "VALUES(?,?,?,'',?,'','queued',?)",
                   t.repo, t.branch, commit, t.args, vornake::db::Now());
    return sqon::LastInsertId(res);
  }

  sqon::Record row(std::int64_t id) {
    auto r = sqon::QueryRow(*db_, "SELECT * FROM builds WHERE id=?", id);
    return r ? *r : sqon::Record();
  }

  // Polls until pred holds; fails the test after a generous deadline.
  static bool eventually(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Waits for the task to reach a final status and returns its row.
  sqon::Record finished(std::int64_t id) {
    sqon::Record r;
    bool done = eventually([&] {
      r = row(id);
      std::string s = r.Str("status");
      return s == "success" || s == "failed" || s == "cancelled";
    });
    EXPECT_TRUE(done) << "task " << id << " still " << r.Str("status");
    return r;
  }
  void waitStatus(std::int64_t id, const std::string& status) {
    EXPECT_TRUE(eventually([&] { return row(id).Str("status") == status; })) << "task " << id;
  }

  std::string buildLog(std::int64_t id) { return ReadFile(work() / "logs" / (std::to_string(id) + ".log")); }

  fs::path dir_;
  std::shared_ptr<sqon::sqlite::DB> db_;
  std::unique_ptr<Manager> manager_;
  std::chrono::milliseconds gitTimeout_ = std::chrono::minutes(10);  // for the next start()
  std::function<void(Config&)> configure_;                           // last say on the next start()
};

}  // namespace buildtest
