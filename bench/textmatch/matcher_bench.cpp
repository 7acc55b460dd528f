// One compiled 20-character extended pattern against 60-byte request paths,
// next to RE2 with the equivalent expression in the same run. Each iteration
// is one match; the paths alternate between matching and not matching.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "textmatch/textmatch.h"

namespace {

// "/api/builds/" then one or more characters, lazily up to "/artifacts",
// then anything: 20 characters.
constexpr const char* pattern = "/api/builds/+?/art*";
// What the matcher does with it, as a regular expression (whole subject).
constexpr const char* expression = R"(/api/builds/.+?/art.*)";

std::vector<std::string> paths() {
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) {
    std::string p = (i % 2 == 0) ? "/api/builds/" + std::to_string(100000 + i) + "/artifacts/download"
                                 : "/api/repos/firmware-" + std::to_string(100000 + i) + "/branches/main";
    p.resize(60, 'x');
    out.push_back(p);
  }
  return out;
}

void BM_Matcher(benchmark::State& state) {
  const auto compiled = textmatch::Compile(pattern, {textmatch::Extended});
  const auto& m = *compiled.matcher;
  const auto subjects = paths();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += m.Match(subjects[i++ & 63]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hits"] =
      benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()));
}

void BM_MatcherFolding(benchmark::State& state) {
  const auto compiled = textmatch::Compile(pattern, {textmatch::Extended, textmatch::CaseInsensitive});
  const auto& m = *compiled.matcher;
  const auto subjects = paths();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) hits += m.Match(subjects[i++ & 63]);
  benchmark::DoNotOptimize(hits);
}

void BM_RE2(benchmark::State& state) {
  RE2::Options opts;
  opts.set_dot_nl(true);
  const RE2 re(expression, opts);
  const auto subjects = paths();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) hits += RE2::FullMatch(subjects[i++ & 63], re);
  benchmark::DoNotOptimize(hits);
  state.counters["hits"] =
      benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_Matcher)->Iterations(1'000'000)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MatcherFolding)->Iterations(1'000'000)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RE2)->Iterations(1'000'000)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
