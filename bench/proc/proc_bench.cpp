// Process starts from many threads at once, as builds and git queries start
// them in the service: 32 runs of `git --version` spread over 1, 2, 4 and 8
// threads, with this process the subreaper (as the service is), so every
// child's end wakes the reaper thread too.
//
//   GitStarts/threads:1   32 runs one after the other: the reference
//   GitStarts/threads:8   8 threads of 4 runs each, all started together
//
// Times are wall-clock for all 32 runs. With starts that do not wait for one
// another, more threads finish sooner (two cores here, so at best about half
// the reference); starts serialised behind one lock stay near the reference.
// start_ms and start_max_ms are the mean and the longest time one Spawn call
// took to return (the child started, its pid known): what a thread waits
// before its child runs, including any wait behind other threads' starts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proc/proc.h"

namespace {

constexpr int kStarts = 32;

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "git --version failed: %s\n", what.c_str());
  std::exit(1);
}

// Starts `git --version`, drains its output and waits for it; returns how
// long the start itself took.
Clock::duration runGit() {
  proc::SpawnOptions o;
  o.argv = {"git", "--version"};
  o.in = proc::Stream::Null();
  o.out = proc::Stream::Pipe();
  o.err = proc::Stream::Null();
  const auto before = Clock::now();
  auto [child, err] = proc::Spawn(o);
  const auto took = Clock::now() - before;
  if (err) fail(err.Message());
  char buf[256];
  while (::read(child.Out().Get(), buf, sizeof buf) > 0) {
  }
  const proc::WaitResult w = child.Wait();
  if (w.error) fail(w.error.Message());
  if (!w.status.Success()) fail("exit status");
  return took;
}

void BM_GitStarts(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  std::mutex mu;
  Clock::duration total{}, longest{};
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i = 0; i < kStarts / threads; ++i) {
          const auto took = runGit();
          std::lock_guard lock(mu);
          total += took;
          longest = std::max(longest, took);
        }
      });
    }
    for (auto& th : pool) th.join();
  }
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  state.SetItemsProcessed(state.iterations() * kStarts);
  state.counters["start_ms"] = ms(total) / static_cast<double>(state.iterations() * kStarts);
  state.counters["start_max_ms"] = ms(longest);
}
BENCHMARK(BM_GitStarts)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (auto err = proc::BecomeSubreaper()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
