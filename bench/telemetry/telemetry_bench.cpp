// The cost of GET /metrics with 100,000 builds in the table (a real SQLite
// file), and of counting one request: the version endpoint served through the
// router directly and through the request counter, on an in-memory writer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "bench/support/memory_writer.h"
#include "bench/zub/endpoints.h"
#include "internal/db/db.h"
#include "internal/telemetry/telemetry.h"
#include "sqon/sqlite/sqlite.h"

namespace {

using benchsupport::MemoryWriter;

// A work directory with `rows` finished builds (and a few queued and running).
std::shared_ptr<sqon::sqlite::DB> tableOf(const std::filesystem::path& workdir, int rows) {
  std::filesystem::remove_all(workdir);
  std::filesystem::create_directories(workdir);
  auto db = vornake::db::Open(workdir.string());
  sqon::Exec(*db,
             "INSERT INTO builds (repo, branch, commit_hash, status, created_at, finished_at) "
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
             "SELECT 'repo' || (i % 20), 'main', 'abc1234', "
             "CASE WHEN i % 1000 = 0 THEN 'queued' WHEN i % 1000 = 1 THEN 'running' "
             "WHEN i % 7 = 0 THEN 'failed' ELSE 'success' END, "
             "'2026-01-01 00:00:00', '2026-01-01 00:01:00' FROM n",
             rows);
  return db;
}

void BM_Scrape100k(benchmark::State& state) {
  const auto workdir =
      std::filesystem::temp_directory_path() / ("vornake-bench-metrics-" + std::to_string(::getpid()));
  auto db = tableOf(workdir, 100000);
  vornake::telemetry::BuildMetrics builds(db, (workdir / "repos").string(), "bench");
  // 15 routes that have all answered, so that every series is written.
  auto router = std::make_shared<net::Router>();
  for (int i = 0; i < 15; ++i)
    router->HandleFunc("/api/route" + std::to_string(i) + "/{id}", [](auto&, auto&) {});
  metrics::HTTPMetrics http(router, router->Patterns());
  MemoryWriter w;
  for (int i = 0; i < 15; ++i) {
    net::Request hit;
    hit.SetTarget("/api/route" + std::to_string(i) + "/1");
    http.ServeHTTP(w, hit);
  }
  auto handler = vornake::telemetry::MetricsHandler(builds, &http, nullptr);
  net::Request r;
  r.SetTarget("/metrics");
  for (auto _ : state) {
    w.Reset();
    handler->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.Body().data());
  }
  state.counters["bytes"] = static_cast<double>(w.Body().size());
  std::filesystem::remove_all(workdir);
}
BENCHMARK(BM_Scrape100k)->Unit(benchmark::kMicrosecond);

std::shared_ptr<net::Router> versionRouter() {
  auto router = std::make_shared<net::Router>();
  zub::Register(zubbench::versionEndpoint("/api/version"), *router);
  return router;
}

template <class Handler>
void serve(benchmark::State& state, Handler& handler) {
  MemoryWriter w;
  net::Request r;
  r.SetTarget("/api/version");
  handler.ServeHTTP(w, r);
  for (auto _ : state) {
    w.Reset();
    handler.ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.Body().data());
  }
}

void BM_VersionDirect(benchmark::State& state) {
  auto router = versionRouter();
  serve(state, *router);
}
BENCHMARK(BM_VersionDirect);

void BM_VersionCounted(benchmark::State& state) {
  auto router = versionRouter();
  metrics::HTTPMetrics counted(router, router->Patterns());
  serve(state, counted);
}
BENCHMARK(BM_VersionCounted);

}  // namespace

BENCHMARK_MAIN();
