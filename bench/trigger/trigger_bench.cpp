// Push triggers and mirrors at scale: 500 bare repositories of 20 branches
// each watched by one rule naming them all. Prints the start-up time, the
// idle CPU over a window holding one full sweep with the git runs counted
// meanwhile (git is reached through a counting wrapper on PATH), the time
// from `git push` to the task's row, and a mirror fetch with nothing new
// beside `git ls-remote` of the same remote (the round trip).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/builder/builder.h"
#include "internal/db/db.h"
#include "internal/trigger/mirror.h"
#include "internal/trigger/watcher.h"
#include "proc/proc.h"
#include "qel/qel.h"
#include "sqon/sqon.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each of the 500 copied repositories carries the same 20 branches, so the watcher has 10,000
// branch heads to follow.
constexpr int kRepos = 500;
constexpr int kBranches = 20;

// Prints git's standard error and the spawn error message, then exits with status 1; no output is
// returned.
void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  proc::SpawnOptions o;
  o.argv = std::move(args);
  o.in = proc::Stream::Null();
  const auto r = proc::Run(o);
  if (r.error || !r.status.Success()) {
    std::fprintf(stderr, "git failed: %s%s\n", r.err.c_str(), r.error.Message().c_str());
    std::exit(1);
  }
}

// User plus system time of the whole process in seconds, the microsecond parts added separately
// and divided by 1e6.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The wrapper appends one line per git run, so the line count is the number of runs so far; a file
// not yet created counts as 0.
std::size_t lines(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts a copy and takes the element at size/2: index 7 of the 15 push timings, index 4 of the 9
// fetch timings.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // The process id in the name keeps runs that overlap apart.
  const fs::path root = fs::temp_directory_path() / ("trigger-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  std::ofstream(root / "home" / ".gitconfig")
      << "[user]\n\tname = Bench\n\temail = b@b.invalid\n[init]\n\tdefaultBranch = main\n";
  qel::LogConfig log;
  log.Path = (root / "log").string();
  // A true result from InitLogging ends the run with status 1.
  if (qel::InitLogging(&log)) return 1;

  // One repository made by git, copied: 20 branches at 20 commits.
  const fs::path tmpl = root / "template.git", clone = root / "clone";
  // Every refspec names HEAD and is resolved only at the single push, so main (b = 0) and branch1
  // to branch19 all point at the last of the 20 commits.
  git(root, {"init", "-q", "--bare", tmpl.string()});
  git(root, {"clone", "-q", tmpl.string(), clone.string()});
  std::vector<std::string> push = {"push", "-q", "origin"};
  for (int b = 0; b < kBranches; ++b) {
    git(clone, {"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(b)});
    push.push_back("HEAD:refs/heads/" + (b == 0 ? std::string("main") : "branch" + std::to_string(b)));
  }
  git(clone, push);
  fs::create_directories(root / "repos");
  // Names run r000 to r499; copying the bare repository costs no git runs.
  for (int i = 0; i < kRepos; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "r%03d", i);
    fs::copy(tmpl, root / "repos" / name, fs::copy_options::recursive);
  }
  // Pushes from the clone now land in r000, one of the watched repositories.
  git(clone, {"remote", "set-url", "origin", (root / "repos" / "r000").string()});

  // Every git run from here on is counted.
  const fs::path calls = root / "git-calls";
  {
    // Takes the first executable git on PATH before the wrapper directory is put in front, so the
    // wrapper execs the real binary, not itself.
    std::string real;
    std::stringstream path(std::getenv("PATH"));
    for (std::string dir; std::getline(path, dir, ':');)
      if (real.empty() && ::access((fs::path(dir) / "git").c_str(), X_OK) == 0)
        real = (fs::path(dir) / "git").string();
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "git")
        << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\nexec '" << real << "' \"$@\"\n";
    fs::permissions(root / "bin" / "git", fs::perms(0755));
    ::setenv("PATH", ((root / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  }

  for (const char* d : {"work/builds", "work/logs", "work/artifacts"}) fs::create_directories(root / d);
  auto db = vornake::db::Open((root / "work").string());
  // MaxConcurrent 1 runs builds one at a time, which the push loop below waits on.
  auto manager = vornake::builder::New(db, vornake::builder::Config{.RepoDir = (root / "repos").string(),
                                                                    .Workdir = (root / "work").string(),
                                                                    .BuildScript = "mkimg.sh",
                                                                    .OutputDir = "build_output",
                                                                    .MaxConcurrent = 1});
  vornake::trigger::Watcher watcher(db, *manager, (root / "repos").string(), {{"*", "*", ""}});
  // The start time covers Start alone, the watcher's first look at every branch.
  auto t0 = Clock::now();
  watcher.Start();
  std::printf("repositories x branches   %d x %d\n", kRepos, kBranches);
  std::printf("start (first sight)       %.0f ms\n", ms(Clock::now() - t0));

  // One window longer than the 30 s sweep.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t gitBefore = lines(calls);
  const double cpuBefore = cpuSeconds();
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(32));
  // CPU seconds over wall seconds as a percentage of one core: 0.16 s of CPU in 32 s gives 0.5 %.
  const double idleCpu = (cpuSeconds() - cpuBefore) / (ms(Clock::now() - idleStart) / 1000) * 100;
  std::printf("idle CPU (32 s, 1 sweep)  %.3f %% of one core (target < 1 %%)\n", idleCpu);
  std::printf("git runs while idle       %zu (target 0)\n", lines(calls) - gitBefore);

  std::vector<double> fromStart, fromEnd;
  for (int i = 0; i < 15; ++i) {
    // git refuses a push while a build adds its worktree to the repository
    // ("bad object worktrees/<branch>/HEAD"): each push waits for the last build.
    while (sqon::QueryRow(*db, "SELECT COUNT(*) AS n FROM builds WHERE status IN ('queued','running')")
               ->Int("n"))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A new commit makes each push move a branch ref.
    git(clone, {"commit", "-q", "--allow-empty", "-m", "push " + std::to_string(i)});
    // Rows are counted before the push; the loop below polls every 0.5 ms until that count
    // changes.
    const auto before = sqon::QueryRow(*db, "SELECT COUNT(*) AS n FROM builds")->Int("n");
    const auto start = Clock::now();
    // Branches branch1 to branch15 each get one push.
    git(clone, {"push", "-q", "origin", "HEAD:refs/heads/branch" + std::to_string(1 + i)});
    const auto pushed = Clock::now();
    while (sqon::QueryRow(*db, "SELECT COUNT(*) AS n FROM builds")->Int("n") == before) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const auto queued = Clock::now();
    // fromStart includes the push itself; fromEnd starts when git push has returned.
    fromStart.push_back(ms(queued - start));
    fromEnd.push_back(ms(queued - pushed));
  }
  std::printf(
      "push -> queued, median    %.1f ms from the push's start, %.1f ms from its end (target < 1000 ms)\n",
      median(fromStart), median(fromEnd));
  std::printf("push -> queued, max       %.1f ms\n", *std::max_element(fromStart.begin(), fromStart.end()));

  vornake::trigger::Mirrors mirrors((root / "repos").string(),
                                    {{"mirror", "file://" + tmpl.string(), std::chrono::minutes(1)}},
                                    std::chrono::seconds(60));
  // This first update is left out of the timing, so the nine timed ones find nothing new.
  mirrors.Update("mirror");
  std::vector<double> fetch, lsRemote;
  for (int i = 0; i < 9; ++i) {
    auto s = Clock::now();
    mirrors.Update("mirror");
    fetch.push_back(ms(Clock::now() - s));
    s = Clock::now();
    git(root, {"ls-remote", "file://" + tmpl.string()});
    lsRemote.push_back(ms(Clock::now() - s));
  }
  std::printf(
      "mirror fetch, nothing new %.1f ms median; git ls-remote (round trip) %.1f ms (target: +50 ms)\n",
      median(fetch), median(lsRemote));

  // The manager is released before the directory it works in is removed.
  manager.reset();
  fs::remove_all(root);
  return 0;
}
