// Shared-handle throughput: many threads doing a mix of point reads and
// updates on one handle, as request and build threads do, under several
// connection strategies:
//   0 pool       the default: connections on demand, writes take turns, cached statements
//   1 single     one connection under a lock (maxOpen 1)
//   2 nocache    the pool without the statement cache
//   3 sqlitebusy the pool with writers left to SQLite's busy handler
// Arguments: strategy, percentage of writes. Besides throughput it reports
// writes per second and the slowest read and write (averaged over threads).
// Machines differ: compare strategies within one run, e.g.
//   sqon_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "sqon/sqlite/sqlite.h"
#include "sqon/sqon.h"

namespace {

constexpr int kRows = 1000;

sqon::sqlite::Options strategy(std::int64_t i) {
  sqon::sqlite::Options o;
  if (i == 1) {
    o.maxOpen = 1;
    o.maxIdle = 1;
  } else if (i == 2) {
    o.statementCache = 0;
  } else if (i == 3) {
    o.serializeWrites = false;
  }
  return o;
}

// A database in a temporary directory, removed when the program ends.
struct BenchDB {
  std::filesystem::path dir;
  std::shared_ptr<sqon::sqlite::DB> db;
  ~BenchDB() {
    db.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

void fill(sqon::sqlite::DB& db) {
  sqon::Exec(
      db,
      "CREATE TABLE builds (id INTEGER PRIMARY KEY AUTOINCREMENT, repo TEXT NOT NULL, branch TEXT NOT NULL, "
      "commit_hash TEXT NOT NULL, commit_msg TEXT, args TEXT, memo TEXT, status TEXT NOT NULL DEFAULT "
      "'queued', created_at TEXT NOT NULL, started_at TEXT, finished_at TEXT, artifact_dir TEXT, log_path "
      "TEXT)");
  auto [tx, err] = db.Begin();
  if (err) throw err;
  for (int i = 0; i < kRows; ++i) {
    sqon::Exec(
        *tx,
        "INSERT INTO builds(repo, branch, commit_hash, commit_msg, status, created_at) VALUES(?,?,?,?,?,?)",
        "firmware", "main", "abc1234", "a commit subject line", "success", "2024-05-17 13:42:05");
  }
  if (sqon::Error e = tx->Commit()) throw e;
}

// One database per strategy, filled once and shared by the benchmark's threads.
std::shared_ptr<sqon::sqlite::DB> database(std::int64_t strat) {
  static std::mutex mu;
  static std::map<std::int64_t, BenchDB> dbs;
  std::lock_guard lock(mu);
  BenchDB& b = dbs[strat];
  if (b.db) return b.db;
  std::string tmpl = (std::filesystem::temp_directory_path() / "sqon-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  b.dir = tmpl;
  b.db = sqon::sqlite::MustConnect((b.dir / "bench.db").string(), strategy(strat));
  fill(*b.db);
  return b.db;
}

void BM_SharedHandle(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto db = database(state.range(0));
  const std::int64_t writePercent = state.range(1);
  std::minstd_rand rng(static_cast<unsigned>(state.thread_index()) + 1);
  std::int64_t writes = 0;
  Clock::duration slowestRead{0}, slowestWrite{0};
  for (auto _ : state) {
    const std::int64_t id = static_cast<std::int64_t>(rng() % kRows) + 1;
    const auto start = Clock::now();
    if (static_cast<std::int64_t>(rng() % 100) < writePercent) {
      // A new value every time: SQLite skips the commit of an update that
      // changes no byte.
      sqon::Exec(*db, "UPDATE builds SET status=?, memo=? WHERE id=?", "failed",
                 std::to_string(++writes * 64 + state.thread_index()), id);
      slowestWrite = std::max(slowestWrite, Clock::now() - start);
    } else {
      auto row = sqon::QueryRow(*db, "SELECT * FROM builds WHERE id=?", id);
      benchmark::DoNotOptimize(row);
      slowestRead = std::max(slowestRead, Clock::now() - start);
    }
  }
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  state.SetItemsProcessed(state.iterations());
  // Writes done, and the slowest single statement of each kind averaged over
  // the threads: a strategy can buy throughput by starving its writers.
  state.counters["writes"] = benchmark::Counter(static_cast<double>(writes), benchmark::Counter::kIsRate);
  state.counters["slowest_read_ms"] = benchmark::Counter(ms(slowestRead), benchmark::Counter::kAvgThreads);
  state.counters["slowest_write_ms"] = benchmark::Counter(ms(slowestWrite), benchmark::Counter::kAvgThreads);
}

BENCHMARK(BM_SharedHandle)
    ->ArgNames({"strategy", "write%"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 5, 50}})
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
