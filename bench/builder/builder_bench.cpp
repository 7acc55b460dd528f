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
//   throughput, trace  builds against the least git work (throughput.cpp).
//
// Usage: builder_bench [--only PART] [--flood-seconds N] [--full] [--rounds N]
//                      [--trace-builds N]
// --full runs all 10,000 flood tasks; --rounds is the throughput's (3);
// --trace-builds the number of builds strace watches (30).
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

#include "bench/builder/host.h"
#include "bench/support/toolkit.h"
#include "proc/proc.h"
#include "qel/qel.h"

using namespace builderbench;
using benchsupport::Median;
using benchsupport::Ms;

namespace {

// A field of /proc/self/status ("Threads", "VmRSS" in kB).
long statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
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
  int floodSeconds = 20, rounds = 3, traceBuilds = 30, tracedChild = 0;
  bool full = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--full")) full = true;
    if (i + 1 >= argc) continue;
    if (!std::strcmp(argv[i], "--flood-seconds")) floodSeconds = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--trace-builds")) traceBuilds = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--traced-child")) tracedChild = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--only")) only = argv[++i];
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

  if (tracedChild > 0) {
    const int status = TracedBuilds(tracedChild);
    fs::remove_all(home);
    return status;
  }
  auto part = [&](const char* name) { return only.empty() || only == name; };
  if (part("latency")) latency();
  if (part("cancel")) cancel();
  if (part("flood")) flood(floodSeconds, full);
  if (part("throughput")) Throughput(rounds);
  if (part("trace")) TraceBuilds(traceBuilds, fs::read_symlink("/proc/self/exe").string());
  fs::remove_all(home);
}
