// Cost of one page of the task list over 100,000 builds.
//
//   FirstPage      no arguments: the 20 newest (count of the whole table, then
//                  ORDER BY created_at DESC LIMIT 20)
//   FilteredPage   repo, status and a start time, page 2 (about 600 matches)
//   DeepPage       page 4,000 of the whole table (OFFSET 79,980)
//   *RowsOnly      the same windowed SELECT straight through sqon, without the
//                  count: Pager / RowsOnly is the price of the count statement
//                  and the pager's own work
//
// Each pager run does what the list endpoint does: GetPager from validated
// arguments, Query, FetchRow into Records, UpdateSortHeader and the JSON of
// the Paginated reply. Every repetition is one page; the aggregates are the
// median and the 99th percentile of 100 pages. The table and its indexes are
// the service's, in a temporary file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/pager.h"
#include "internal/db/db.h"
#include "sqon/sqlite/sqlite.h"
#include "sqon/sqon.h"
#include "zub/handler/handler.h"

namespace fs = std::filesystem;

namespace {

constexpr int rowCount = 100'000;
constexpr const char* listSelect =
    "SELECT id,repo,branch,commit_hash,commit_msg,args,memo,status,created_at,started_at,finished_at,"
    "artifact_dir,log_path FROM builds";

class Fixture {
 public:
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "pager_bench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = tmpl;
    db_ = vornake::db::Open(dir_.string());
    // 20 repositories, 5 branches, mostly successful builds a minute apart.
    sqon::Exec(*db_,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
               "INSERT INTO builds(repo, branch, commit_hash, commit_msg, args, memo, status, created_at, "
               "started_at, finished_at, artifact_dir, log_path) "
               "SELECT 'firmware-' || (i % 20), 'release/' || (i % 5), printf('%07x', i * 7919), "
               "'fix the boot loader timing for board ' || (i % 97), '-j8 BOARD=b' || (i % 7), '', "
               "CASE i % 10 WHEN 0 THEN 'failed' WHEN 1 THEN 'cancelled' ELSE 'success' END, "
               "datetime(1700000000 + i * 60, 'unixepoch'), datetime(1700000010 + i * 60, 'unixepoch'), "
               "datetime(1700000050 + i * 60, 'unixepoch'), 'artifacts/' || i, 'logs/' || i || '.log' FROM n",
               rowCount);
  }
  ~Fixture() {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  sqon::Operator& db() { return *db_; }

 private:
  fs::path dir_;
  std::shared_ptr<sqon::sqlite::DB> db_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const std::map<std::string, std::string> sortColumns = {
    {"created", "created_at"}, {"repo", "repo"}, {"branch", "branch"}};

common::Order sortFunc(const std::string& key, std::optional<bool> desc) {
  const auto it = sortColumns.find(key);
  return {it == sortColumns.end() ? key : it->second, desc.value_or(false)};
}

// The request's arguments after the framework checked them.
zub::arg::Handle validated(zub::arg::RawArgs raw) {
  auto handler = zub::handler::GET();
  for (const auto& p :
       common::NewPager(20).WithSortKeys({"created", "repo", "branch"}).WithOrderDesc(true).Params())
    handler->WithParams(p);
  zub::arg::Handle args = zub::arg::Acquire();
  if (!handler->ValidateArgs(std::move(raw), *args).empty()) {
    std::fprintf(stderr, "paging arguments refused\n");
    std::exit(1);
  }
  return args;
}

sqon::Records header() {
  sqon::Records head;
  for (const char* id :
       {"id", "repo", "branch", "commit", "args", "memo", "created", "started", "finished", "status"})
    head.push_back({{"id", id}});
  return head;
}

struct Case {
  zub::arg::RawArgs raw;
  std::string where;
  sqon::Args filter;
};

const Case firstPage{{}, "", {}};
const Case filteredPage{{{"page", {"2"}}},
                        " WHERE repo=? AND status=? AND created_at>=?",
                        {"firmware-7", "success", "2024-01-15 00:00:00"}};
const Case deepPage{{{"page", {"4000"}}}, "", {}};

void runPager(benchmark::State& state, const Case& c) {
  sqon::Operator& db = fixture().db();
  const zub::arg::Handle args = validated(c.raw);
  const std::string sql = listSelect + c.where;
  std::size_t rows = 0;
  std::int64_t total = 0;
  for (auto _ : state) {
    common::Pager pager = common::GetPager(*args).WithSortFunc(sortFunc);
    common::Paginated page;
    sqon::Rows cursor = pager.Query(db, sql, c.filter);
    sqon::FetchRow(cursor, [&](sqon::Record r) {
      page.List.push_back(std::move(r));
      return true;
    });
    page.Total = pager.Total();
    page.Head = header();
    pager.UpdateSortHeader(page.Head);
    benchmark::DoNotOptimize(common::ToJSON(page));
    rows = page.List.size();
    total = page.Total;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["total"] = static_cast<double>(total);
}

// The page's own SELECT with its window, and nothing else.
void runRowsOnly(benchmark::State& state, const Case& c, std::int64_t offset) {
  sqon::Operator& db = fixture().db();
  const std::string sql = listSelect + c.where + " ORDER BY created_at DESC LIMIT ? OFFSET ?";
  sqon::Args args = c.filter;
  args.push_back(dyn::Value::OfInt64(20));
  args.push_back(dyn::Value::OfInt64(offset));
  std::size_t rows = 0;
  for (auto _ : state) {
    sqon::Records list;
    sqon::FetchRow(sqon::Query(db, sql, args), [&](sqon::Record r) {
      list.push_back(std::move(r));
      return true;
    });
    rows = list.size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}

double p99(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(s.size())));
  return s[std::max<std::size_t>(rank, 1) - 1];
}

void pages(benchmark::internal::Benchmark* b) {
  b->Iterations(1)
      ->Repetitions(100)
      ->ComputeStatistics("p99", p99)
      ->ReportAggregatesOnly(true)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

void BM_FirstPage(benchmark::State& s) {
  runPager(s, firstPage);
}
void BM_FirstPageRowsOnly(benchmark::State& s) {
  runRowsOnly(s, firstPage, 0);
}
void BM_FilteredPage(benchmark::State& s) {
  runPager(s, filteredPage);
}
void BM_FilteredPageRowsOnly(benchmark::State& s) {
  runRowsOnly(s, filteredPage, 20);
}
void BM_DeepPage(benchmark::State& s) {
  runPager(s, deepPage);
}
void BM_DeepPageRowsOnly(benchmark::State& s) {
  runRowsOnly(s, deepPage, 3999 * 20);
}

BENCHMARK(BM_FirstPage)->Apply(pages);
BENCHMARK(BM_FirstPageRowsOnly)->Apply(pages);
BENCHMARK(BM_FilteredPage)->Apply(pages);
BENCHMARK(BM_FilteredPageRowsOnly)->Apply(pages);
BENCHMARK(BM_DeepPage)->Apply(pages);
BENCHMARK(BM_DeepPageRowsOnly)->Apply(pages);

}  // namespace

BENCHMARK_MAIN();
