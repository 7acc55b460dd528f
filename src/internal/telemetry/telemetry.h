// telemetry: the service's metrics at GET /metrics in the Prometheus text
// format:
//   - ended builds by repository and final status (a counter seeded from the
//     table once, at start-up), and this process's build durations and times
//     spent queued (histograms, durations by repository and status);
//   - queued and running builds (gauges counted through the status index,
//     never a table scan), and when each repository branch last succeeded
//     and last failed (gauges seeded at start-up);
//   - the bytes below logs/, artifacts/ and builds/ (gauges the retention
//     janitor updates after each pass), webhook deliveries that failed and
//     builds retention deleted (counters), vornake_build_info{version};
//   - the HTTP request counters of metrics::HTTPMetrics, and the process's
//     resident memory and open descriptors.
// Label sets stay bounded: a repository or branch that no longer exists is
// dropped from them (looked at, at most every ten minutes, on a scrape).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/builder/builder.h"
#include "metrics/http.h"
#include "metrics/metrics.h"
#include "net/http.h"
#include "sqon/sqon.h"

namespace vornake::telemetry {

// The bytes the work directory's parts take.
struct DiskUsage {
  std::uint64_t logs = 0, artifacts = 0, builds = 0;
};

class BuildMetrics {
 public:
  // Reads the counts of ended builds and the last outcomes per branch from
  // the table: two queries, at start-up. repoDir: where the repositories
  // are, for dropping the labels of those that are gone.
  BuildMetrics(std::shared_ptr<sqon::Operator> db, std::string repoDir, std::string version);
  BuildMetrics(const BuildMetrics&) = delete;
  BuildMetrics& operator=(const BuildMetrics&) = delete;

  // Counts an ended build (and its duration, when it ran), and the time a
  // starting build waited.
  void Observe(const builder::BuildEvent& event);
  void ObserveDiskUsage(const DiskUsage& usage);
  void CountRetentionDeletions(std::uint64_t builds);
  void CountWebhookFailure();

  // Not const: a scrape may drop the labels of what no longer exists.
  void Write(std::string& out);

 private:
  using RepoStatus = std::pair<std::string, std::string>;
  using RepoBranch = std::pair<std::string, std::string>;
  struct LastOutcome {
    double success = 0, failure = 0;  // Unix seconds; 0: never
  };

  void seed();
  double createdAt(std::int64_t id) const;
  void pruneGone();
  void writeBuilds(std::string& out) const;

  const std::shared_ptr<sqon::Operator> db_;
  const std::string repoDir_, version_;
  mutable std::mutex mu_;  // guards the maps and lastPrune_
  std::map<RepoStatus, std::uint64_t> ended_;
  std::map<RepoStatus, std::unique_ptr<metrics::Histogram>> duration_;
  std::map<RepoBranch, LastOutcome> last_;
  std::chrono::steady_clock::time_point lastPrune_;
  metrics::Histogram queued_;
  std::atomic<std::uint64_t> logsBytes_{0}, artifactsBytes_{0}, buildsBytes_{0};
  std::atomic<bool> measured_{false};
  std::atomic<std::uint64_t> webhookFailures_{0}, retentionDeletions_{0};
};

// The GET /metrics handler; both sources must outlive it. `allows` (when set)
// decides whether the request may read (the access-token rule); a refusal is
// the plain-text 401.
std::shared_ptr<net::Handler> MetricsHandler(BuildMetrics& builds, const metrics::HTTPMetrics* http,
                                             std::function<bool(const net::Request&)> allows);

// The bytes below the work directory's logs/, artifacts/ and builds/ (the
// sizes of the regular files there; links are not followed).
DiskUsage MeasureWorkdir(const std::string& workdir);

}  // namespace vornake::telemetry
