// metrics: counters, gauges and histograms in the Prometheus text exposition
// format (version 0.0.4). Recording is lock-free (relaxed atomics); writing
// reads the atomics without stopping the recorders, so one scrape may see a
// histogram's count and buckets a few observations apart, as scrapers allow.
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

class Histogram {
 public:
  // Upper bounds of the buckets, ascending; +Inf is added.
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value);
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  // name_bucket{...,le="..."} for every bound and +Inf (cumulative), then
  // name_sum and name_count.
  void Write(std::string& out, std::string_view name, const Labels& labels) const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // not cumulative; one per bound, then +Inf
  std::atomic<double> sum_{0};
  std::atomic<std::uint64_t> count_{0};
};

// Bounds for request latencies in seconds: 1 ms to 10 s.
std::vector<double> LatencyBuckets();

// The process's resident memory in bytes and its open descriptors, from
// /proc/self; -1 when unreadable.
std::int64_t ResidentBytes();
std::int64_t OpenDescriptors();

}  // namespace metrics
