// Figures of the Slurm executor against the one-node cluster of
// scripts/slurm-up (SLURM_CONF set), beside the local executor in the same
// run, printed as one table:
//
//   start     median time from Submit to the script's first line, local and
//             Slurm, and the floor: sbatch of the same script by hand to its
//             first line. The service's addition is Slurm minus the floor.
//   burst     100 trivial builds over 20 branches, 20 slots: builds/s, local
//             and Slurm.
//   poll      1,000 outstanding (held) jobs watched for 10 poll periods:
//             squeue runs per period and the CPU the watching costs.
//   reattach  50 running builds whose service was killed with SIGKILL: time
//             from the new start until every build is watched again and the
//             first squeue over them has answered.
//
// Usage: SLURM_CONF=... cluster_bench [--only start|burst|poll|reattach]
// Puts a counting squeue first in PATH (it runs the real one).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/tasks.h"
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

// Spawns argv with stdin closed and returns the finished process's result, whose out, err and
// status fields the callers read; the default empty path gives an empty cwd string.
proc::Result run(std::vector<std::string> argv, const fs::path& cwd = {}) {
  proc::SpawnOptions o;
  o.argv = std::move(argv);
  o.cwd = cwd.string();
  o.in = proc::Stream::Null();
  return proc::Run(std::move(o));
}

// Reads the whole file into a string; a file that cannot be opened yields an empty string, which
// the wait predicates and squeueRuns rely on.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Wall-clock epoch nanoseconds, not the steady clock, because the figure is subtracted from the
// value that `date +%s%N` writes inside the script.
long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Polls pred every 2 ms and aborts the bench through Fail once the deadline (10 minutes by
// default) passes.
void waitUntil(const std::function<bool()>& pred, const char* what, int minutes = 10) {
  const auto deadline = Clock::now() + std::chrono::minutes(minutes);
  while (!pred()) {
    if (Clock::now() > deadline) Fail(std::string("timed out waiting for ") + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// User plus system CPU of the whole process, all threads included; for example 1 s 200000 us user
// and 0 s 300000 us system give 1.5.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The bench's own directory: a counting squeue first in PATH.
struct Bench {
  // Named by pid so that two runs on one machine do not share the counter file or the hosts.
  fs::path root = fs::temp_directory_path() / ("cluster-bench-" + std::to_string(getpid()));
  fs::path squeueCount = root / "squeue-runs";

  Bench() {
    fs::remove_all(root);
    // The real squeue is looked up before PATH is changed below; looked up afterwards, it would
    // resolve to the wrapper itself.
    const std::string real = run({"sh", "-c", "command -v squeue"}).out;
    if (real.empty()) Fail("squeue is not in PATH");
    // The wrapper appends one newline per run to squeue-runs, then execs the real squeue with the
    // same arguments; the substr drops the newline that `command -v` prints.
    WriteFile(root / "bin" / "squeue",
              "#!/bin/sh\necho >> '" + squeueCount.string() + "'\nexec " + real.substr(0, real.find('\n')) +
                  " \"$@\"\n",
              fs::perms(0755));
    // Prepended so every process started from here on, the executor's squeue runs included, finds
    // the wrapper first.
    const std::string path = (root / "bin").string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    qel::LogConfig log;
    log.Path = (root / "log").string();
    qel::InitLogging(&log);
    proc::BecomeSubreaper();
  }
  ~Bench() { fs::remove_all(root); }
  // One line per squeue run; before the first run the file is missing and the count is 0.
  long squeueRuns() const {
    const std::string s = readFile(squeueCount);
    return static_cast<long>(std::count(s.begin(), s.end(), '\n'));
  }
};

struct Host {
  fs::path root, repos, work;
  std::shared_ptr<sqon::sqlite::DB> db;
  std::string commit;

  // Makes a repository with one commit holding the script, with branches b1 to b(branches-1) all
  // at that commit, then opens the build database under work.
  Host(const fs::path& under, const std::string& name, const std::string& script, int branches)
      : root(under / name), repos(root / "repos"), work(root / "work") {
    for (const char* d : {"builds", "logs", "artifacts"}) fs::create_directories(work / d);
    const fs::path repo = repos / "fw";
    fs::create_directories(repo);
    Git(repo, {"init", "-q", "-b", "master"});
    WriteFile(repo / "mkimg.sh", script, fs::perms(0755));
    Git(repo, {"add", "mkimg.sh"});
    Git(repo, {"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "bench"});
    // The short hash of the single commit, used for every task inserted.
    commit = Git(repo, {"rev-parse", "--short", "HEAD"});
    for (int b = 1; b < branches; ++b) Git(repo, {"branch", branch(b)});
    db = vornake::db::Open(work.string());
  }
  // branch(0) is "master" and branch(3) is "b3", so indices match the branches made in the
  // constructor.
  static std::string branch(int i) { return i == 0 ? "master" : "b" + std::to_string(i); }
  std::int64_t insert(const std::string& branch, const std::string& args = "") {
    return benchsupport::InsertTask(*db, branch, commit, args);
  }
  // Number of builds in one status; 0 when the query returns no row.
  long count(const std::string& status) {
    auto r = sqon::QueryRow(*db, "SELECT count(*) AS n FROM builds WHERE status=?", status);
    return r ? r->Int("n") : 0;
  }
  std::unique_ptr<Manager> manager(const std::string& executor, int slots) {
    Config cfg{repos.string(), work.string(), "mkimg.sh", "build_output", slots};
    cfg.Executor = executor;
    // A 200 ms poll period for the Slurm executor; the local executor does not read it.
    cfg.Slurm.Poll = std::chrono::milliseconds(200);
    return vornake::builder::New(db, cfg);
  }
};

struct Row {
  std::string what, goal, figure;
};
std::vector<Row> table;

void start(Bench& bench) {
  constexpr int kRuns = 10;
  // The script writes its own start time to the path given as $1, which each run passes as the
  // task's args.
  const std::string script = "#!/bin/sh\ndate +%s%N > \"$1\"\n";
  std::map<std::string, double> medians;
  for (const std::string executor : {"local", "slurm"}) {
    Host host(bench.root, "start-" + executor, script, 1);
    auto manager = host.manager(executor, 1);
    std::vector<double> samples;
    for (int i = 0; i < kRuns; ++i) {
      const fs::path mark = host.root / ("mark" + std::to_string(i));
      const std::int64_t id = host.insert("master", mark.string());
      const long long t0 = nowNs();
      manager->Submit(id);
      // The file is created by the shell's redirection before date writes to it, so an empty file
      // is not yet a sample, and stoll would throw on it.
      waitUntil([&] { return fs::exists(mark) && !readFile(mark).empty(); }, "a script's first line");
      // Milliseconds from Submit to the script's first line; t0 and the mark share the wall clock.
      samples.push_back((std::stoll(readFile(mark)) - t0) / 1e6);
      // With one slot, the next run starts only after this build has left running and queued, so
      // samples do not overlap.
      waitUntil([&] { return host.count("running") == 0 && host.count("queued") == 0; }, "the build's end");
    }
    medians[executor] = Median(samples);
  }
  // The floor: sbatch by hand, straight to the script.
  std::vector<double> floor;
  WriteFile(bench.root / "floor.sh", script, fs::perms(0755));
  for (int i = 0; i < kRuns; ++i) {
    const fs::path mark = bench.root / ("floor" + std::to_string(i));
    const long long t0 = nowNs();
    // The same script submitted directly with the mark as its argument, giving Slurm's own delay
    // with no service in between.
    run({"sbatch", "--parsable", "--output=/dev/null", (bench.root / "floor.sh").string(), mark.string()});
    waitUntil([&] { return fs::exists(mark) && !readFile(mark).empty(); }, "a job's first line");
    floor.push_back((std::stoll(readFile(mark)) - t0) / 1e6);
  }
  const double f = Median(floor);
  char buf[160];
  std::snprintf(buf, sizeof buf, "local %.0f ms; slurm %.0f ms; sbatch by hand %.0f ms", medians["local"],
                medians["slurm"], f);
  table.push_back({"submit to script running (median of 10)", "", buf});
  // Slurm's median minus the floor; the local median is printed beside it.
  std::snprintf(buf, sizeof buf, "%.0f ms (slurm - by hand; local's git steps alone: %.0f ms)",
                medians["slurm"] - f, medians["local"]);
  table.push_back({"  the service's addition to Slurm's own delay", "<= 50 ms", buf});
}

void burst(Bench& bench) {
  constexpr int kBuilds = 100, kBranches = 20;
  std::map<std::string, double> rate;
  for (const std::string executor : {"local", "slurm"}) {
    Host host(bench.root, "burst-" + executor, "#!/bin/sh\nmkdir -p build_output\necho x > build_output/x\n",
              kBranches);
    // Each branch's worktree is made first, one at a time: the burst measures
    // builds of branches that have been built before.
    {
      // A one-slot manager builds every branch once; its scope ends before the burst manager is
      // made, and the DELETE leaves the status counts to the burst alone.
      auto warm = host.manager(executor, 1);
      for (int i = 0; i < kBranches; ++i) warm->Submit(host.insert(Host::branch(i)));
      waitUntil([&] { return host.count("queued") + host.count("running") == 0; }, "the warm-up");
      sqon::Exec(*host.db, "DELETE FROM builds");
    }
    auto manager = host.manager(executor, kBranches);
    std::vector<std::int64_t> ids;
    // i % 20 spreads the 100 builds over the 20 branches, 5 builds each.
    for (int i = 0; i < kBuilds; ++i) ids.push_back(host.insert(Host::branch(i % kBranches)));
    const auto t0 = Clock::now();
    for (auto id : ids) manager->Submit(id);
    waitUntil([&] { return host.count("success") + host.count("failed") == kBuilds; }, "the burst");
    // With the elapsed time turned into seconds, 100 builds in 4 s give 25 builds/s.
    rate[executor] = kBuilds / (Ms(Clock::now() - t0) / 1000);
    if (host.count("failed") > 0) Fail(executor + ": some burst builds failed");
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, "local %.1f builds/s; slurm %.1f builds/s (%.2fx, poll 200 ms)",
                rate["local"], rate["slurm"], rate["slurm"] / rate["local"]);
  table.push_back({"100 trivial builds, 20 branches, 20 slots", "report", buf});
}

void poll(Bench& bench) {
  constexpr int kJobs = 1000, kPeriods = 10;
  const auto period = std::chrono::milliseconds(500);
  Host host(bench.root, "poll", "#!/bin/sh\n", 1);
  std::vector<std::string> jobIds;
  for (int i = 0; i < kJobs; ++i) {
    // Held jobs never run, so all 1,000 stay outstanding while they are watched.
    auto r = run({"sbatch", "--parsable", "--hold", "--job-name=vornake-" + std::to_string(100000 + i),
                  "--output=/dev/null", "--wrap=true"});
    if (!r.status.Success()) Fail("sbatch --hold: " + r.err);
    // --parsable prints the job id, optionally followed by ";cluster"; the id is cut at the first
    // ';' or newline.
    jobIds.push_back(r.out.substr(0, r.out.find_first_of(";\n")));
  }
  vornake::builder::SlurmConfig cfg;
  cfg.Poll = period;
  auto executor = vornake::builder::NewSlurmExecutor(cfg, host.work.string());
  std::vector<std::unique_ptr<vornake::builder::Job>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    // Each job is attached under id 100000+i with the same name that sbatch was given.
    jobs.push_back(executor->Attach(100000 + i, {"slurm", jobIds[i], "vornake-" + std::to_string(100000 + i)},
                                    (host.work / "logs" / "x.log").string()));
  }
  // Two periods are skipped so the counts start from a steady rhythm.
  std::this_thread::sleep_for(period * 2);  // the first rounds settle
  const long runs0 = bench.squeueRuns();
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(period * kPeriods);
  const double wall = Ms(Clock::now() - t0) / 1000;
  const double cpu = cpuSeconds() - cpu0;
  const long runs = bench.squeueRuns() - runs0;
  // The jobs are let go and the executor is dropped before the held jobs are cancelled in one
  // scancel over a comma-separated list of ids.
  for (auto& j : jobs) j->Detach();
  jobs.clear();
  executor.reset();
  std::string all;
  for (const auto& id : jobIds) all += (all.empty() ? "" : ",") + id;
  run({"scancel", all});
  char buf[200];
  std::snprintf(
      buf, sizeof buf,
      "%.2f squeue runs per period; %.2f%% of one core (service side, squeue's own CPU not counted)",
      static_cast<double>(runs) / kPeriods, 100 * cpu / wall);
  table.push_back({"1,000 outstanding jobs, poll 500 ms", "1 squeue/period, < 1% of a core", buf});
}

// The child side of reattach: a service that submits 50 builds of a minute
// each and is killed once all are on the cluster.
int reattachChild(const fs::path& under) {
  // 50 branches, so each of the 50 builds has its own branch and all fit in the 50 slots.
  Host host(under, "reattach", "#!/bin/sh\nsleep 60\n", 50);
  auto manager = host.manager("slurm", 50);
  for (int i = 0; i < 50; ++i) manager->Submit(host.insert(Host::branch(i)));
  // Never returns; the process ends only when the parent kills it.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The service under test runs as a child copy of this program, so SIGKILL ends the whole service
// and leaves its jobs on the cluster.
void reattach(Bench& bench, const char* self) {
  proc::SpawnOptions o;
  o.argv = {self, "--reattach-child", bench.root.string()};
  o.in = proc::Stream::Null();
  auto [child, err] = proc::Spawn(o);
  if (err) Fail(err.Message());
  const fs::path work = bench.root / "reattach" / "work";
  // Counts running notes that carry a non-empty job_id= value; a note holding only "job_id=\n" has
  // no Slurm job yet.
  auto submitted = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work / "running", ec)) {
      const std::string note = readFile(e.path());
      if (note.find("job_id=") != std::string::npos && note.find("job_id=\n") == std::string::npos) ++n;
    }
    return n;
  };
  waitUntil([&] { return submitted() == 50; }, "50 submitted builds");
  child.Kill(SIGKILL);
  child.Wait();

  // Taken after the child is dead, so only squeue runs of the restarted service are counted.
  const long runs0 = bench.squeueRuns();
  const auto t0 = Clock::now();
  std::vector<std::int64_t> kept;
  // The open callback settles the leftover builds and keeps their ids for Reattach below.
  auto db = vornake::db::Open(work.string(), [&](sqon::Operator& d) {
    kept = vornake::builder::SettleLeftovers(work.string(), d, "slurm");
    return kept;
  });
  Config cfg{(bench.root / "reattach" / "repos").string(), work.string(), "mkimg.sh", "build_output", 50};
  cfg.Executor = "slurm";
  cfg.Slurm.Poll = std::chrono::milliseconds(200);
  auto manager = vornake::builder::New(db, cfg);
  manager->Reattach(kept);
  // Time from the restart until Reattach has returned for every kept build.
  const double attached = Ms(Clock::now() - t0);
  waitUntil([&] { return bench.squeueRuns() > runs0; }, "the first squeue");
  // The squeue has started; its answer is in once the next one starts.
  waitUntil([&] { return bench.squeueRuns() > runs0 + 1; }, "the second squeue");
  const double polled = Ms(Clock::now() - t0);
  char buf[200];
  std::snprintf(buf, sizeof buf, "%zu builds taken up in %.0f ms; first squeue over them answered by %.0f ms",
                kept.size(), attached, polled);
  table.push_back({"re-attach 50 running jobs after kill -9", "all within 5 s", buf});
  // Cancels the kept builds so their minute-long jobs do not stay on the cluster.
  for (std::int64_t id : kept) manager->Cancel(id);
  manager.reset();
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode is checked first and needs no SLURM_CONF check, since it inherits the parent's
  // environment.
  if (argc == 3 && std::string(argv[1]) == "--reattach-child") return reattachChild(argv[2]);
  if (std::getenv("SLURM_CONF") == nullptr) Fail("SLURM_CONF is not set (scripts/slurm-up prints it)");
  // Only the exact form "--only NAME" selects a single section; any other arguments run all four.
  const std::string only = argc == 3 && std::string(argv[1]) == "--only" ? argv[2] : "";
  // One Bench for all sections, so they share the wrapper, its counter and the root directory
  // removed at the end.
  Bench bench;
  if (only.empty() || only == "start") start(bench);
  if (only.empty() || only == "burst") burst(bench);
  if (only.empty() || only == "poll") poll(bench);
  if (only.empty() || only == "reattach") reattach(bench, argv[0]);
  // Rows are printed only after every selected section has finished, in fixed widths of 48 and 32
  // columns.
  std::printf("%-48s | %-32s | %s\n", "what", "goal", "figure");
  for (const auto& r : table)
    std::printf("%-48s | %-32s | %s\n", r.what.c_str(), r.goal.c_str(), r.figure.c_str());
  return 0;
}
