// telemetry: the service's metrics at GET /metrics in the Prometheus text
// format: ended builds by status (a counter seeded from the table once, at
// start-up), queued and running builds (gauges counted through the status
// index, never a table scan), build durations (a histogram of this process's
// builds), the HTTP request counters of metrics::HTTPMetrics, and the
// process's resident memory and open descriptors.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/builder/builder.h"
#include "metrics/http.h"
#include "metrics/metrics.h"
#include "net/http.h"
#include "sqon/sqon.h"

namespace vornake::telemetry {

class BuildMetrics {
 public:
  // Reads the counts of ended builds from the table: one query, at start-up.
  explicit BuildMetrics(std::shared_ptr<sqon::Operator> db);

  // Counts an ended build (and its duration, when it ran); starts are seen
  // through the gauges.
  void Observe(const builder::BuildEvent& event);

  void Write(std::string& out) const;

 private:
  std::shared_ptr<sqon::Operator> db_;
  std::atomic<std::uint64_t> success_{0}, failed_{0}, cancelled_{0};
  metrics::Histogram duration_;
};

// The GET /metrics handler; both sources must outlive it. `allows` (when set)
// decides whether the request may read (the access-token rule); a refusal is
// the plain-text 401.
std::shared_ptr<net::Handler> MetricsHandler(const BuildMetrics& builds, const metrics::HTTPMetrics* http,
                                             std::function<bool(const net::Request&)> allows);

}  // namespace vornake::telemetry
