/*
 * Renders samples in the Prometheus text format and implements the sharded histogram and the /proc
 * readings. Observe adds each value to one per-thread shard's counts and sum. Write adds the
 * shards per bucket into cumulative lines, then writes the sum and count, with appendNumber and
 * appendLabels doing the formatting.
 */
#include "metrics/metrics.h"
#include "sys/dir.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace metrics {

namespace {

void appendNumber(std::string& out, double v) {
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  char buf[64];
  // Whole numbers below 1e15 print without a fraction: 3.0 gives "3" and 1e6 gives "1000000".
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
    out += buf;
    return;
  }
  // The shortest text that reads back as the same number: 0.1, not 0.10000000000000001.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  out += buf;
}

// Backslash, double quote and newline are escaped, as the exposition format requires inside a
// label value.
void appendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void appendLabels(std::string& out, const Labels& labels) {
  if (labels.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    first = false;
    out.append(name).append("=\"");
    appendLabelValue(out, value);
    out += '"';
  }
  out += '}';
}

}  // namespace

void WriteHelp(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void WriteSample(std::string& out, std::string_view name, const Labels& labels, double value) {
  out.append(name);
  appendLabels(out, labels);
  out += ' ';
  appendNumber(out, value);
  out += '\n';
}

std::size_t ThreadShard() {
  static std::atomic<std::size_t> next{0};
  // Threads take shards in the order of their first call, wrapping after eight: the ninth thread
  // shares shard 0 with the first.
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

// Allots one slot per bound plus +Inf, rounded up to whole lines of eight. The 13 latency bounds
// need 14 slots, so each shard gets (14+7)/8 = 2 lines.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      linesPerShard_((bounds_.size() + 1 + 7) / 8),
      lines_(new Line[kShards * linesPerShard_]) {
  // Sorted so that lower_bound in Observe finds the right slot whatever order the bounds came in.
  std::sort(bounds_.begin(), bounds_.end());
}

void Histogram::Observe(double value) {
  // lower_bound gives the first bound not below the value, so a value equal to a bound counts in
  // that bucket, as le means. With the latency bounds, 0.003 lands in slot 2 (le 0.005), and
  // anything above 10 lands in slot 13, +Inf.
  const auto slot = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  const std::size_t shard = ThreadShard();
  bucket(shard, static_cast<std::size_t>(slot)).fetch_add(1, std::memory_order_relaxed);
  sums_[shard].v.fetch_add(value, std::memory_order_relaxed);
}

std::uint64_t Histogram::bucketTotal(std::size_t i) const {
  std::uint64_t total = 0;
  for (std::size_t shard = 0; shard < kShards; ++shard)
    total += bucket(shard, i).load(std::memory_order_relaxed);
  return total;
}

std::uint64_t Histogram::Count() const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) total += bucketTotal(i);
  return total;
}

void Histogram::Write(std::string& out, std::string_view name, const Labels& labels) const {
  const std::string bucket = std::string(name) + "_bucket";
  Labels withBound = labels;
  std::string bound;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += bucketTotal(i);
    bound.clear();
    appendNumber(bound, i < bounds_.size() ? bounds_[i] : INFINITY);
    // Cutting back to the caller's labels drops the previous bound's le before the next one is
    // added.
    withBound.resize(labels.size());
    withBound.emplace_back("le", bound);
    WriteSample(out, bucket, withBound, static_cast<double>(cumulative));
  }
  double sum = 0;
  for (const auto& s : sums_) sum += s.v.load(std::memory_order_relaxed);
  WriteSample(out, std::string(name) + "_sum", labels, sum);
  // The count is the +Inf bucket, so the two always agree within one scrape.
  WriteSample(out, std::string(name) + "_count", labels, static_cast<double>(cumulative));
}

std::vector<double> LatencyBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return -1;
  // The second field of statm is the resident page count, turned into bytes by the page size.
  return resident * ::sysconf(_SC_PAGESIZE);
}

std::int64_t OpenDescriptors() {
  std::vector<sys::DirEntry> entries;
  if (sys::ListDir("/proc/self/fd", entries) != 0) return -1;
  return static_cast<std::int64_t>(entries.size()) - 1;  // the descriptor of this very listing
}

}  // namespace metrics
