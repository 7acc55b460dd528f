// Builds at the pace of the git work they need:
//
//   throughput  60 trivial builds over 6 branches with 3 slots through the
//               manager, against a shell loop doing the least git work per
//               build (checkout of the commit in the branch's worktree, the
//               script, the move of its output; 3 branches at a time), in
//               alternating rounds. Goal: the manager at least 0.8x the
//               loop's builds/s (medians).
//   trace       builds of a warmed-up manager (every worktree exists) under
//               strace -f: system calls, syncs and process starts per build.
//               Goal: at most 3 process starts per build besides the script
//               for a commit without submodules.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/builder/host.h"
#include "bench/support/toolkit.h"
#include "proc/proc.h"

namespace builderbench {

namespace {

using benchsupport::Median;
using benchsupport::Ms;

constexpr int kBranches = 6, kSlots = 3, kBuilds = 60;

// Leaves a file in its output directory, as a real build leaves an image.
const char* const kScript = "#!/bin/sh\nmkdir -p build_output\necho image > build_output/fw.bin\n";

// One lane of the loop: the builds of its branches one after another.
// $1 commit, $2 builds per branch, $3 round, $4 artifacts, then worktrees.
const char* const kLoopLane = R"SH(#!/bin/sh
commit=$1 n=$2 round=$3 art=$4
shift 4
for wt in "$@"; do
  i=0
  while [ $i -lt $n ]; do
    git -C "$wt" checkout -q -f --detach "$commit" || exit 1
    cd "$wt" && ./mkimg.sh || exit 1
    mv build_output "$art/${wt##*/}-$round-$i" || exit 1
    i=$((i+1))
  done
done
)SH";

// The loop's worktrees, one per branch, added once.
struct Loop {
  fs::path dir;
  std::vector<std::string> worktrees;

  explicit Loop(Host& host) : dir(host.root / "loop") {
    fs::create_directories(dir / "artifacts");
    WriteFile(dir / "lane.sh", kLoopLane, fs::perms(0755));
    for (int b = 0; b < kBranches; ++b) {
      const fs::path wt = dir / "builds" / Host::branch(b);
      Git(host.repos / "fw", {"worktree", "add", "-q", "--detach", wt.string(), host.commit});
      worktrees.push_back(wt.string());
    }
  }

  // Seconds for all builds: kSlots lanes at once, each with its share of the
  // branches.
  double round(const std::string& commit, int n) {
    const auto t0 = Clock::now();
    std::vector<proc::Child> lanes;
    for (int lane = 0; lane < kSlots; ++lane) {
      proc::SpawnOptions o;
      o.argv = {(dir / "lane.sh").string(), commit, std::to_string(kBuilds / kBranches), std::to_string(n),
                (dir / "artifacts").string()};
      for (int b = lane; b < kBranches; b += kSlots) o.argv.push_back(worktrees[b]);
      o.in = proc::Stream::Null();
      auto [child, err] = proc::Spawn(o);
      if (err) Fail(err.Message());
      lanes.push_back(std::move(child));
    }
    for (auto& lane : lanes) {
      if (!lane.Wait().status.Success()) Fail("a lane of the loop failed");
    }
    return Ms(Clock::now() - t0) / 1000;
  }
};

// A host whose manager has built one task of each branch, so that every
// worktree exists.
struct WarmHost {
  Host host{kScript, kBranches};
  EndCount ends;
  std::unique_ptr<vornake::builder::Manager> manager = host.manager(kSlots);
  long ended = 0;  // builds the manager has ended so far

  WarmHost() {
    manager->SetObserver(ends.Observer());
    std::vector<std::int64_t> ids;
    for (int b = 0; b < kBranches; ++b) ids.push_back(host.insert(Host::branch(b)));
    build(ids);
  }
  // Submits the tasks and waits for their builds' ends.
  void build(const std::vector<std::int64_t>& ids) {
    for (auto id : ids) manager->Submit(id);
    ended += static_cast<long>(ids.size());
    ends.WaitFor(ended);
  }
  std::vector<std::int64_t> insert(int n) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(host.insert(Host::branch(i % kBranches)));
    return ids;
  }
};

}  // namespace

void Throughput(int rounds) {
  WarmHost warm;
  Loop loop(warm.host);
  // Builds/s of kBuilds builds over kBranches branches, all submitted at once.
  auto serviceRound = [&] {
    const auto ids = warm.insert(kBuilds);
    const auto t0 = Clock::now();
    warm.build(ids);
    return kBuilds / (Ms(Clock::now() - t0) / 1000);
  };
  std::vector<double> service, shell;
  std::printf("throughput: %d trivial builds, %d branches, %d slots\n", kBuilds, kBranches, kSlots);
  for (int r = 0; r < rounds; ++r) {
    // Alternating: neither side always runs on the caches the other warmed.
    if (r % 2 == 0) service.push_back(serviceRound());
    shell.push_back(kBuilds / loop.round(warm.host.commit, r));
    if (r % 2 == 1) service.push_back(serviceRound());
    std::printf("  round %d: manager %.1f builds/s, loop %.1f builds/s (%.2fx)\n", r + 1, service.back(),
                shell.back(), service.back() / shell.back());
  }
  if (warm.ends.Unsuccessful() > 0)
    Fail(std::to_string(warm.ends.Unsuccessful()) + " builds did not succeed");
  std::printf("  median: manager %.1f builds/s, loop %.1f builds/s: %.2fx (goal >= 0.8x)\n", Median(service),
              Median(shell), Median(service) / Median(shell));
}

namespace {

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void writeLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) Fail("write to the child");
}

// Whether strace has attached to every thread of the process.
bool traced(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("TracerPid:", 0) == 0 && std::stol(line.substr(10)) == 0) return false;
    }
    any = true;
  }
  return any;
}

// What an strace -f -C output file says about the traced builds.
struct Trace {
  std::map<std::string, long> calls;     // per system call, from the summary
  long total = 0;                        // every system call
  long processes = 0;                    // clones that are not threads
  std::map<std::string, long> programs;  // successful execve by program name
  long failedExecs = 0;                  // execve that found no program (PATH search)

  explicit Trace(const std::string& file) {
    std::ifstream in(file);
    const std::regex clone(R"re(^\d+ +(clone3?|v?fork)\()re");
    const std::regex execve(R"re(^(\d+) +execve\("([^"]*)")re");
    const std::regex resumed(R"re(^(\d+) +<\.\.\. execve resumed>.*= (-?\d+))re");
    std::map<std::string, std::string> pending;  // pid -> program of an unfinished execve
    bool summary = false;
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (line.rfind("% time", 0) == 0) summary = true;
      if (summary) {
        summaryLine(line);
      } else if (std::regex_search(line, clone) && line.find("CLONE_THREAD") == std::string::npos) {
        ++processes;
      } else if (std::regex_search(line, m, execve)) {
        if (line.find("<unfinished") != std::string::npos) {
          pending[m[1]] = m[2];
        } else {
          exec(m[2], line.find(") = 0") != std::string::npos);
        }
      } else if (std::regex_search(line, m, resumed)) {
        exec(pending[m[1]], m[2] == "0");
      }
    }
  }

  void exec(const std::string& path, bool ok) {
    if (!ok) {
      ++failedExecs;
      return;
    }
    ++programs[fs::path(path).filename().string()];
  }

  void summaryLine(const std::string& line) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() < 5 || w[0] == "%" || w[0].starts_with("---")) return;
    const long n = std::stol(w[3]);
    if (w.back() == "total") {
      total = n;
    } else {
      calls[w.back()] = n;
    }
  }

  long count(const std::string& call) const {
    auto c = calls.find(call);
    return c == calls.end() ? 0 : c->second;
  }
};

}  // namespace

int TracedBuilds(int builds) {
  WarmHost warm;
  const auto ids = warm.insert(builds);
  writeLine(1, "ready");
  readLine(0);
  warm.build(ids);
  writeLine(1, "done");
  readLine(0);
  return warm.ends.Unsuccessful() == 0 ? 0 : 1;
}

void TraceBuilds(int builds, const std::string& self) {
  proc::SpawnOptions o;
  o.argv = {self, "--traced-child", std::to_string(builds)};
  o.in = proc::Stream::Pipe();
  o.out = proc::Stream::Pipe();
  auto [child, err] = proc::Spawn(o);
  if (err) Fail(err.Message());
  if (readLine(child.Out().Get()) != "ready") Fail("the traced child did not start");

  const std::string file =
      (fs::temp_directory_path() / ("builder-bench-trace-" + std::to_string(getpid()))).string();
  proc::SpawnOptions s;
  s.argv = {"strace", "-f", "-C", "-qq", "-o", file, "-p", std::to_string(child.Pid())};
  s.in = proc::Stream::Null();
  auto [strace, straceErr] = proc::Spawn(s);
  if (straceErr) Fail(straceErr.Message());
  waitUntil([&] { return traced(child.Pid()); }, "strace to attach");
  writeLine(child.In().Get(), "go");
  if (readLine(child.Out().Get()) != "done") Fail("the traced builds did not end");
  strace.Kill(SIGINT);
  strace.Wait();
  writeLine(child.In().Get(), "end");
  if (!child.Wait().status.Success()) Fail("a traced build did not succeed");

  const Trace t(file);
  fs::remove(file);
  const double n = builds;
  const long script = t.programs.count("mkimg.sh") ? t.programs.at("mkimg.sh") : 0;
  const long scriptChildren = t.programs.count("mkdir") ? t.programs.at("mkdir") : 0;
  std::printf("trace: %d builds of a commit without submodules, worktrees present, strace -f\n", builds);
  std::printf("  system calls per build:  %.0f\n", t.total / n);
  std::printf("  fsync + fdatasync:       %.1f per build\n", (t.count("fsync") + t.count("fdatasync")) / n);
  std::printf("  process starts:          %.1f per build, %.1f besides the script (goal <= 3)\n",
              t.processes / n, (t.processes - script - scriptChildren) / n);
  std::printf("  execve without a program: %.1f per build (PATH search)\n", t.failedExecs / n);
  std::vector<std::pair<long, std::string>> top;
  for (const auto& [call, count] : t.calls) top.emplace_back(count, call);
  std::sort(top.rbegin(), top.rend());
  std::printf("  most made per build:    ");
  for (std::size_t i = 0; i < std::min<std::size_t>(top.size(), 8); ++i)
    std::printf(" %s %.0f", top[i].second.c_str(), top[i].first / n);
  std::printf("\n");
  std::printf("  programs run per build: ");
  for (const auto& [program, count] : t.programs) std::printf(" %s %.1f", program.c_str(), count / n);
  std::printf("\n");
}

}  // namespace builderbench
