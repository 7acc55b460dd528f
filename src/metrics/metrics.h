// metrics: counters, gauges and histograms in the Prometheus text exposition
// format (version 0.0.4). Recording is lock-free (relaxed atomics) and spread
// over per-thread shards, each on cache lines of its own, so that threads on
// different processors never pass one line back and forth; writing adds the
// shards up without stopping the recorders, so one scrape may see a
// histogram's sum and buckets a few observations apart, as scrapers allow.
//
//   metrics::Histogram latency(metrics::LatencyBuckets());
//   latency.Observe(0.003);
//   std::string out;
//   metrics::WriteHelp(out, "app_latency_seconds", "How long requests take.", "histogram");
//   latency.Write(out, "app_latency_seconds", {{"route", "/x"}});
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// "# HELP name help" and "# TYPE name type" lines.
void WriteHelp(std::string& out, std::string_view name, std::string_view help, std::string_view type);
// One sample line: name{labels} value. Label values are escaped.
void WriteSample(std::string& out, std::string_view name, const Labels& labels, double value);

// Recording threads are spread over this many shards.
inline constexpr std::size_t kShards = 8;
// The calling thread's shard, fixed for its life.
std::size_t ThreadShard();

// A counter row of `N` values per shard, each shard's row on its own cache
// lines.
template <std::size_t N>
class ShardedCounts {
 public:
  void Add(std::size_t i, std::uint64_t n = 1) {
    rows_[ThreadShard()].v[i].fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t Get(std::size_t i) const {
    std::uint64_t total = 0;
    for (const auto& row : rows_) total += row.v[i].load(std::memory_order_relaxed);
    return total;
  }

 private:
  struct alignas(64) Row {
    std::atomic<std::uint64_t> v[N] = {};
  };
  Row rows_[kShards];
};

class Histogram {
 public:
  // Upper bounds of the buckets, ascending; +Inf is added.
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value);
  std::uint64_t Count() const;
  // name_bucket{...,le="..."} for every bound and +Inf (cumulative), then
  // name_sum and name_count.
  void Write(std::string& out, std::string_view name, const Labels& labels) const;

 private:
  // Eight counts to a cache line.
  struct alignas(64) Line {
    std::atomic<std::uint64_t> v[8] = {};
  };
  struct alignas(64) Sum {
    std::atomic<double> v{0};
  };
  std::atomic<std::uint64_t>& bucket(std::size_t shard, std::size_t i) const {
    return lines_[shard * linesPerShard_ + i / 8].v[i % 8];
  }
  std::uint64_t bucketTotal(std::size_t i) const;

  std::vector<double> bounds_;
  std::size_t linesPerShard_;
  // Per shard, one count per bound and then +Inf (not cumulative).
  std::unique_ptr<Line[]> lines_;
  Sum sums_[kShards];
};

// Bounds for request latencies in seconds: 1 ms to 10 s.
std::vector<double> LatencyBuckets();

// The process's resident memory in bytes and its open descriptors, from
// /proc/self; -1 when unreadable.
std::int64_t ResidentBytes();
std::int64_t OpenDescriptors();

}  // namespace metrics
