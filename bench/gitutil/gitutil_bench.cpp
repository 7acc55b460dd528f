// Cost of the git queries against the bare git process they wrap.
//
//   Commits/200          gitutil::Commits(repo, "main", 200) on 10,000 commits
//   GitLogDirect/200     the same git log argument list through proc::Run,
//                        without parsing: Commits / GitLogDirect is the
//                        overhead of the query layer
//   Repos/1000           gitutil::Repos over a root of 1,000 repositories
//
// The repositories are made once in a temporary directory (git fast-import
// for the long history) under a private HOME. Times are wall-clock: the work
// happens in child processes, outside this process's CPU time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/gitutil/gitutil.h"
#include "proc/proc.h"

namespace fs = std::filesystem;
namespace gitutil = vornake::gitutil;

namespace {

// Runs a setup command to completion. If the command cannot be spawned or exits unsuccessfully, it
// prints the spawn error (if any) and the child's captured stderr, then ends the process with
// status 1. The benchmarks therefore never run on a half-built fixture.
void mustRun(proc::SpawnOptions o) {
  proc::Result r = proc::Run(std::move(o));
  if (r.error || !r.status.Success()) {
    std::fprintf(stderr, "setup failed: %s%s\n", r.error.Empty() ? "" : r.error.Message().c_str(),
                 r.err.c_str());
    std::exit(1);
  }
}

std::string fastImportStream(int commits) {
  std::string s;
  for (int i = 1; i <= commits; ++i) {
    const std::string msg = "change number " + std::to_string(i) + "\n";
    const std::string content = "line " + std::to_string(i) + "\n";
    s += "commit refs/heads/main\nmark :" + std::to_string(i) + "\n";
    s += "committer Bench <bench@example.com> " + std::to_string(1700000000 + i * 60) + " +0000\n";
    s += "data " + std::to_string(msg.size()) + "\n" + msg;
    if (i > 1) s += "from :" + std::to_string(i - 1) + "\n";
    s += "M 644 inline file" + std::to_string(i % 50) + "\n";
    s += "data " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  return s;
}

class Fixture {
 public:
  Fixture() {
    // mkdtemp fills in the trailing XXXXXX in place, so the template must be a writable buffer.
    // Its result becomes base_, the root of everything the fixture creates.
    std::string tmpl = (fs::temp_directory_path() / "gitutil_bench.XXXXXX").string();
    base_ = mkdtemp(tmpl.data());
    // A private HOME and GIT_CONFIG_NOSYSTEM keep the user's and the system's git configuration
    // away from every git child. Only the .gitconfig written next then applies.
    fs::create_directories(base_ / "home");
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // Makes `git init` name the first branch main, which the benchmarks query by name.
    std::ofstream(base_ / "home/.gitconfig") << "[init]\n\tdefaultBranch = main\n";
    // Both fixtures are built in the constructor, so whoever first calls fixture() pays for the
    // whole setup.
    makeHistory();
    makeRoot();
  }
  // Removes the whole temporary tree, the private HOME included, when the static fixture is
  // destroyed at exit.
  ~Fixture() { fs::remove_all(base_); }

  std::string history() const { return (base_ / "history").string(); }
  std::string root() const { return (base_ / "root").string(); }

 private:
  void makeHistory() {
    fs::create_directories(base_ / "history");
    mustRun({.argv = {"git", "init", "-q"}, .cwd = history()});
    // fast-import reads its stream from stdin, so the child's stdin is a pipe that this process
    // writes into.
    proc::SpawnOptions o{
        .argv = {"git", "fast-import", "--quiet"}, .cwd = history(), .in = proc::Stream::Pipe()};
    auto [child, err] = proc::Spawn(o);
    if (err) std::exit(1);
    const std::string stream = fastImportStream(10000);
    // Loops because write may accept only part of the buffer. A zero or negative return ends the
    // process, since the history would be incomplete.
    for (size_t off = 0; off < stream.size();) {
      ssize_t n = ::write(child.In().Get(), stream.data() + off, stream.size() - off);
      if (n <= 0) std::exit(1);
      off += static_cast<size_t>(n);
    }
    // Waits for fast-import to exit successfully, so all 10,000 commits exist before any benchmark
    // reads them.
    if (!child.Wait().status.Success()) std::exit(1);
  }

  // Makes 1,000 initialized repositories and 100 plain directories side by side, so Repos has to
  // tell the two apart. BM_Repos accepts only exactly 1,000 results.
  void makeRoot() {
    for (int i = 0; i < 1000; ++i) {
      const fs::path repo = base_ / "root" / ("repo" + std::to_string(i));
      fs::create_directories(repo);
      mustRun({.argv = {"git", "init", "-q", "--template="}, .cwd = repo.string()});
    }
    for (int i = 0; i < 100; ++i) fs::create_directories(base_ / "root" / ("plain" + std::to_string(i)));
  }

  fs::path base_;
};

// A function-local static: it is built once on the first call, under the language's thread-safe
// initialization, and destroyed at exit.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_Commits(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto r = gitutil::Commits(fixture().history(), "main", n);
    // An error and a short result both count as failure. Asking for 200 of 10,000 commits must
    // return exactly 200.
    if (r.error || static_cast<int>(r.value.size()) != n) state.SkipWithError("Commits failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Commits)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GitLogDirect(benchmark::State& state) {
  // The options are built once, outside the timed loop, and reused on every iteration. Only the
  // child process run and its output capture are timed.
  proc::SpawnOptions o{
      .argv = {"git", "log", "-n" + std::to_string(state.range(0)), "--pretty=format:%h%x1f%s%x1f%cd",
               "--date=format:%Y-%m-%d %H:%M:%S", "main", "--"},
      .cwd = fixture().history(),
      .in = proc::Stream::Null()};
  for (auto _ : state) {
    proc::Result r = proc::Run(o);
    if (r.error || !r.status.Success()) state.SkipWithError("git log failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GitLogDirect)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Repos(benchmark::State& state) {
  for (auto _ : state) {
    auto r = gitutil::Repos(fixture().root());
    // Counts only the 1,000 initialized repositories; the 100 plain directories must not be
    // reported.
    if (r.error || r.value.size() != 1000) state.SkipWithError("Repos failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Repos)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// The repositories are made before any timing starts.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Unrecognized flags make the program exit with 1 before any repository is made.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
