// The build host the builder benchmarks share: a repository "fw" whose
// branches all point at one commit of the build script, a work directory with
// its SQLite database, all in a temporary directory removed at the end; and
// a count of ended builds to wait on.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/support/tasks.h"
#include "bench/support/toolkit.h"
#include "internal/builder/builder.h"
#include "internal/db/db.h"
#include "sqon/sqon.h"

namespace builderbench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using benchsupport::Fail;
using benchsupport::Git;
using benchsupport::WriteFile;

struct Host {
  fs::path root;
  fs::path repos, work;
  std::shared_ptr<sqon::sqlite::DB> db;
  std::string commit;

  Host(const std::string& script, int branches) {
    root = fs::temp_directory_path() / ("builder-bench-" + std::to_string(getpid()));
    fs::remove_all(root);
    repos = root / "repos";
    work = root / "work";
    for (const char* d : {"builds", "logs", "artifacts"}) fs::create_directories(work / d);
    fs::path repo = repos / "fw";
    fs::create_directories(repo);
    Git(repo, {"init", "-q"});
    WriteFile(repo / "mkimg.sh", script, fs::perms(0755));
    Git(repo, {"add", "mkimg.sh"});
    Git(repo, {"commit", "-q", "-m", "bench"});
    commit = Git(repo, {"rev-parse", "--short", "HEAD"});
    for (int b = 1; b < branches; ++b) Git(repo, {"branch", branch(b)});
    db = vornake::db::Open(work.string());
  }
  ~Host() {
    db.reset();
    fs::remove_all(root);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  static std::string branch(int i) { return i == 0 ? "main" : "b" + std::to_string(i); }

  std::int64_t insert(const std::string& branch, const std::string& args = "") {
    return benchsupport::InsertTask(*db, branch, commit, args);
  }
  std::string status(std::int64_t id) {
    auto r = sqon::QueryRow(*db, "SELECT status FROM builds WHERE id=?", id);
    return r ? r->Str("status") : "";
  }
  long count(const std::string& status) {
    auto r = sqon::QueryRow(*db, "SELECT count(*) AS n FROM builds WHERE status=?", status);
    return r ? r->Int("n") : 0;
  }
  std::unique_ptr<vornake::builder::Manager> manager(int maxConcurrent) {
    vornake::builder::Config cfg{repos.string(), work.string(), "mkimg.sh", "build_output", maxConcurrent};
    return vornake::builder::New(db, cfg);
  }
};

inline void waitUntil(const std::function<bool()>& pred, const char* what) {
  auto deadline = Clock::now() + std::chrono::minutes(10);
  while (!pred()) {
    if (Clock::now() > deadline) Fail(std::string("timed out waiting for ") + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Counts the builds a manager reports ended, and which of them failed, so
// that a benchmark waits without reading the database meanwhile.
class EndCount {
 public:
  std::function<void(const vornake::builder::BuildEvent&)> Observer() {
    return [this](const vornake::builder::BuildEvent& e) {
      if (e.kind != vornake::builder::BuildEvent::Kind::Ended) return;
      std::lock_guard lock(mu_);
      ++ended_;
      if (e.status != "success") ++unsuccessful_;
      changed_.notify_all();
    };
  }
  // Blocks until `n` builds have ended since the count began.
  void WaitFor(long n) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, std::chrono::minutes(10), [&] { return ended_ >= n; }))
      Fail("timed out waiting for the builds");
  }
  long Unsuccessful() {
    std::lock_guard lock(mu_);
    return unsuccessful_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  long ended_ = 0, unsuccessful_ = 0;
};

// Entry points of the benchmark's parts (throughput.cpp).
void Throughput(int rounds);
int TracedBuilds(int builds);  // the process strace watches
void TraceBuilds(int builds, const std::string& self);

}  // namespace builderbench
