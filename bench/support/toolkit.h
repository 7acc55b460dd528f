// Small helpers the build benchmarks share: ending a run with a message,
// git and files of a test repository, and summaries of timings.
#pragma once

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "proc/proc.h"

namespace benchsupport {

// Ends the benchmark: "<program>: <what>" on standard error, exit status 1.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// Runs git in dir and returns its output without the trailing line feeds;
// a failure ends the benchmark.
inline std::string Git(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  proc::SpawnOptions o;
  o.argv = args;
  o.in = proc::Stream::Null();
  proc::Result r = proc::Run(o);
  if (r.error || !r.status.Success()) Fail("git " + args[3] + ": " + r.err);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text,
                      std::filesystem::perms mode = std::filesystem::perms(0644)) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
  std::filesystem::permissions(p, mode);
}

inline double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace benchsupport
