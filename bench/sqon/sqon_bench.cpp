// Shared-handle throughput: many threads doing a mix of point reads and
// updates on one handle, as request and build threads do, under several
// connection strategies:
//   0 pool       the default: connections on demand, writes take turns, cached statements
//   1 single     one connection under a lock (maxOpen 1)
//   2 nocache    the pool without the statement cache
//   3 sqlitebusy the pool with writers left to SQLite's busy handler
// Arguments: strategy, percentage of writes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>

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

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sqon-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  return tmpl;
}

// One database per strategy, filled once and shared by the benchmark's threads.
std::shared_ptr<sqon::sqlite::DB> database(std::int64_t strat) {
  static std::mutex mu;
  static std::map<std::int64_t, std::shared_ptr<sqon::sqlite::DB>> dbs;
  std::lock_guard lock(mu);
  auto& db = dbs[strat];
  if (db) return db;
  db = sqon::sqlite::MustConnect(tempDir() + "/bench.db", strategy(strat));
  sqon::Exec(
      *db,
      "CREATE TABLE builds (id INTEGER PRIMARY KEY AUTOINCREMENT, repo TEXT NOT NULL, branch TEXT NOT NULL, "
      "commit_hash TEXT NOT NULL, commit_msg TEXT, args TEXT, memo TEXT, status TEXT NOT NULL DEFAULT "
      "'queued', created_at TEXT NOT NULL, started_at TEXT, finished_at TEXT, artifact_dir TEXT, log_path "
      "TEXT)");
  auto [tx, err] = db->Begin();
  if (err) throw err;
  for (int i = 0; i < kRows; ++i) {
    sqon::Exec(
        *tx,
        "INSERT INTO builds(repo, branch, commit_hash, commit_msg, status, created_at) VALUES(?,?,?,?,?,?)",
        "firmware", "main", "abc1234", "a commit subject line", "success", "2024-05-17 13:42:05");
  }
  if (sqon::Error e = tx->Commit()) throw e;
  return db;
}

void BM_SharedHandle(benchmark::State& state) {
  auto db = database(state.range(0));
  const std::int64_t writePercent = state.range(1);
  std::minstd_rand rng(static_cast<unsigned>(state.thread_index()) + 1);
  for (auto _ : state) {
    const std::int64_t id = static_cast<std::int64_t>(rng() % kRows) + 1;
    if (static_cast<std::int64_t>(rng() % 100) < writePercent) {
      sqon::Exec(*db, "UPDATE builds SET status=?, finished_at=? WHERE id=?", "failed", "2024-05-17 13:50:00",
                 id);
    } else {
      auto row = sqon::QueryRow(*db, "SELECT * FROM builds WHERE id=?", id);
      benchmark::DoNotOptimize(row);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SharedHandle)
    ->ArgNames({"strategy", "write%"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 5}})
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
