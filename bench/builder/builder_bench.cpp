// Figures of the build manager under load, printed as plain text:
//
//   flood    10,000 tasks over 100 branches submitted at once, MaxConcurrent 3,
//            a script that sleeps 50 ms. While builds run, samples the
//            process's thread count and resident memory (/proc/self/status)
//            against the figures before the manager existed; then cancels
//            everything still queued and waits for the running builds.
//            Goal: threads <= MaxConcurrent + a small constant, RSS growth
//            under 20 MB.
//   latency  median time from Submit to the row reading "running" while a
//            slot is free (includes reading the row, starting the build
//            thread and the marking statement).
//   cancel   median time from Cancel of a running build whose script has a
//            child and a grandchild to the moment its process group has no
//            member left, reaping included.
//
// Usage: builder_bench [--flood-seconds N] [--full]   (--full runs all 10,000)
// Runs under a private HOME in a temporary directory; needs git and sh.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/toolkit.h"
#include "internal/builder/builder.h"
#include "internal/db/db.h"
#include "proc/proc.h"
#include "qel/qel.h"
#include "sqon/sqon.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vornake::builder::Config;
using vornake::builder::Manager;

namespace {

using namespace benchsupport;

// A field of /proc/self/status ("Threads", "VmRSS" in kB).
long statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

struct Host {
  fs::path root;
  fs::path repos, work;
  std::shared_ptr<sqon::sqlite::DB> db;
  std::string commit;

  explicit Host(const std::string& script, int branches) {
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
    for (int b = 1; b < branches; ++b) Git(repo, {"branch", "b" + std::to_string(b)});
    db = vornake::db::Open(work.string());
  }
  ~Host() {
    db.reset();
    fs::remove_all(root);
  }

  static std::string branch(int i) { return i == 0 ? "main" : "b" + std::to_string(i); }

  std::int64_t insert(const std::string& branch, const std::string& args = "") {
    auto res =
        sqon::Exec(*db,
                   "INSERT INTO builds(repo,branch,commit_hash,commit_msg,args,memo,status,created_at) "
                   "VALUES('fw',?,?,'',?,'','queued',?)",
                   branch, commit, args, vornake::db::Now());
    return sqon::LastInsertId(res);
  }
  std::string status(std::int64_t id) {
    auto r = sqon::QueryRow(*db, "SELECT status FROM builds WHERE id=?", id);
    return r ? r->Str("status") : "";
  }
  long count(const std::string& status) {
    auto r = sqon::QueryRow(*db, "SELECT count(*) AS n FROM builds WHERE status=?", status);
    return r ? r->Int("n") : 0;
  }
  std::unique_ptr<Manager> manager(int maxConcurrent) {
    Config cfg{repos.string(), work.string(), "mkimg.sh", "build_output", maxConcurrent};
    return vornake::builder::New(db, cfg);
  }
};

void waitUntil(const std::function<bool()>& pred, const char* what) {
  auto deadline = Clock::now() + std::chrono::minutes(10);
  while (!pred()) {
    if (Clock::now() > deadline) Fail(std::string("timed out waiting for ") + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void flood(int seconds, bool full) {
  constexpr int kTasks = 10000, kBranches = 100, kSlots = 3;
  Host host("#!/bin/sh\nsleep 0.05\n", kBranches);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kTasks; ++i) ids.push_back(host.insert(Host::branch(i % kBranches)));

  const long threads0 = statusField("Threads"), rss0 = statusField("VmRSS");
  auto manager = host.manager(kSlots);
  auto t0 = Clock::now();
  for (auto id : ids) manager->Submit(id);
  const double submitMs = Ms(Clock::now() - t0);

  long maxThreads = 0, maxRss = 0;
  auto sample = [&] {
    maxThreads = std::max(maxThreads, statusField("Threads"));
    maxRss = std::max(maxRss, statusField("VmRSS"));
  };
  auto until = Clock::now() + std::chrono::seconds(seconds);
  while (full ? host.count("queued") + host.count("running") > 0 : Clock::now() < until) {
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const long done = host.count("success");
  const double runSeconds = Ms(Clock::now() - t0) / 1000;
  auto c0 = Clock::now();
  long cancelled = 0;
  for (auto id : ids) {
    if (!manager->Cancel(id)) ++cancelled;
  }
  const double cancelMs = Ms(Clock::now() - c0);
  waitUntil([&] { return host.count("running") == 0; }, "the running builds");
  sample();
  manager.reset();

  std::printf("flood: %d tasks, %d branches, MaxConcurrent %d\n", kTasks, kBranches, kSlots);
  std::printf("  submit all:           %.1f ms\n", submitMs);
  std::printf("  built in %.1f s:      %ld (%.1f builds/s)\n", runSeconds, done, done / runSeconds);
  std::printf("  threads:              %ld before, at most %ld while running (+%ld)\n", threads0, maxThreads,
              maxThreads - threads0);
  std::printf("  RSS:                  %ld kB before, at most %ld kB (+%.1f MB)\n", rss0, maxRss,
              (maxRss - rss0) / 1024.0);
  std::printf("  cancelled the rest:   %ld in %.0f ms (%.2f ms each)\n", cancelled, cancelMs,
              cancelled ? cancelMs / cancelled : 0);
}

void latency() {
  constexpr int kRuns = 50;
  Host host("#!/bin/sh\n", 1);
  auto manager = host.manager(3);
  std::vector<double> samples;
  for (int i = 0; i < kRuns; ++i) {
    std::int64_t id = host.insert("main");
    auto t0 = Clock::now();
    manager->Submit(id);
    while (host.status(id) == "queued") {
    }
    samples.push_back(Ms(Clock::now() - t0));
    waitUntil(
        [&] {
          std::string s = host.status(id);
          return s != "running";
        },
        "a build");
  }
  std::printf("latency: Submit to running, free slot, %d runs: median %.2f ms, max %.2f ms\n", kRuns,
              Median(samples), *std::max_element(samples.begin(), samples.end()));
}

void cancel() {
  constexpr int kRuns = 20;
  // The script's pid (its process group) goes to $1 once its tree is up.
  Host host("#!/bin/sh\nsleep 1000 &\nsh -c 'sleep 1000 & wait' &\necho $$ > \"$1\"\nwait\n", 1);
  auto manager = host.manager(3);
  std::vector<double> gone, final;
  for (int i = 0; i < kRuns; ++i) {
    fs::path pidFile = host.root / ("pid" + std::to_string(i));
    std::int64_t id = host.insert("main", pidFile.string());
    manager->Submit(id);
    waitUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }, "the script");
    pid_t pgid = 0;
    std::ifstream(pidFile) >> pgid;
    auto t0 = Clock::now();
    if (manager->Cancel(id)) Fail("cancel refused");
    while (::kill(-pgid, 0) == 0) {
    }
    gone.push_back(Ms(Clock::now() - t0));
    waitUntil([&] { return host.status(id) == "cancelled"; }, "the cancelled row");
    final.push_back(Ms(Clock::now() - t0));
  }
  std::printf("cancel: running build with child and grandchild, %d runs:\n", kRuns);
  std::printf("  process group gone (reaped): median %.2f ms, max %.2f ms\n", Median(gone),
              *std::max_element(gone.begin(), gone.end()));
  std::printf("  row cancelled:               median %.2f ms\n", Median(final));
}

}  // namespace

int main(int argc, char** argv) {
  int floodSeconds = 20;
  bool full = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--full")) full = true;
    if (!std::strcmp(argv[i], "--flood-seconds") && i + 1 < argc) floodSeconds = std::atoi(argv[++i]);
  }
  fs::path home = fs::temp_directory_path() / ("builder-bench-home-" + std::to_string(getpid()));
  fs::create_directories(home);
  WriteFile(home / ".gitconfig",
            "[user]\n\tname = Bench\n\temail = bench@test.invalid\n[init]\n\tdefaultBranch = main\n");
  setenv("HOME", home.c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  unsetenv("XDG_CONFIG_HOME");
  qel::LogConfig log;
  log.Path = (home / "log").string();
  if (qel::InitLogging(&log)) Fail("logging");
  if (proc::BecomeSubreaper()) Fail("subreaper");

  latency();
  cancel();
  flood(floodSeconds, full);
  fs::remove_all(home);
}
