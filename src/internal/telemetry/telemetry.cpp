#include "internal/telemetry/telemetry.h"

#include "internal/db/db.h"
#include "qel/qel.h"
#include "tov/tov.h"

namespace vornake::telemetry {

namespace {

std::vector<double> durationBuckets() {
  return {1, 5, 10, 30, 60, 120, 300, 600, 1200, 1800, 3600, 7200};
}

std::int64_t countWithStatus(sqon::Operator& db, std::string_view status) {
  auto row = sqon::QueryRow(db, "SELECT count(*) AS n FROM builds WHERE status=?", std::string(status));
  return row ? row->Int("n") : 0;
}

}  // namespace

BuildMetrics::BuildMetrics(std::shared_ptr<sqon::Operator> db)
    : db_(std::move(db)), duration_(durationBuckets()) {
  sqon::FetchRow(sqon::Query(*db_, "SELECT status, count(*) AS n FROM builds GROUP BY status"),
                 [&](const sqon::Record& row) {
                   const std::string status = row.Str("status");
                   const auto n = static_cast<std::uint64_t>(row.Int("n"));
                   if (status == db::StatusSuccess) success_ = n;
                   if (status == db::StatusFailed) failed_ = n;
                   if (status == db::StatusCancelled) cancelled_ = n;
                   return true;
                 });
}

void BuildMetrics::Observe(const builder::BuildEvent& event) {
  if (event.kind != builder::BuildEvent::Kind::Ended) return;
  if (event.status == db::StatusSuccess) success_.fetch_add(1, std::memory_order_relaxed);
  if (event.status == db::StatusFailed) failed_.fetch_add(1, std::memory_order_relaxed);
  if (event.status == db::StatusCancelled) cancelled_.fetch_add(1, std::memory_order_relaxed);
  if (!event.startedAt.empty()) duration_.Observe(event.seconds);
}

void BuildMetrics::Write(std::string& out) const {
  using metrics::WriteHelp, metrics::WriteSample;
  WriteHelp(out, "vornake_builds_total", "Builds that ended, by final status.", "counter");
  for (const auto& [status, n] :
       {std::pair{db::StatusSuccess, &success_}, std::pair{db::StatusFailed, &failed_},
        std::pair{db::StatusCancelled, &cancelled_}}) {
    WriteSample(out, "vornake_builds_total", {{"status", status}},
                static_cast<double>(n->load(std::memory_order_relaxed)));
  }
  WriteHelp(out, "vornake_builds_queued", "Builds waiting to run.", "gauge");
  WriteSample(out, "vornake_builds_queued", {}, static_cast<double>(countWithStatus(*db_, db::StatusQueued)));
  WriteHelp(out, "vornake_builds_running", "Builds running now.", "gauge");
  WriteSample(out, "vornake_builds_running", {},
              static_cast<double>(countWithStatus(*db_, db::StatusRunning)));
  WriteHelp(out, "vornake_build_duration_seconds", "Running time of the builds this process ran.",
            "histogram");
  duration_.Write(out, "vornake_build_duration_seconds", {});
}

std::shared_ptr<net::Handler> MetricsHandler(const BuildMetrics& builds, const metrics::HTTPMetrics* http,
                                             std::function<bool(const net::Request&)> allows) {
  return net::MakeHandler(
      [&builds, http, allows = std::move(allows)](net::ResponseWriter& w, net::Request& r) {
        if (r.Method() != "GET" && r.Method() != "HEAD") {
          w.Header().Set("Allow", "GET, HEAD");
          net::Error(w, "Method Not Allowed", 405);
          return;
        }
        if (allows && !allows(r)) {
          w.Header().Set("WWW-Authenticate", "Bearer");
          net::Error(w, "Unauthorized", 401);
          return;
        }
        std::string out;
        out.reserve(16384);
        try {
          builds.Write(out);
        } catch (const std::exception& e) {
          qel::Logf("metrics: %s", e.what());
          net::Error(w, "Internal Server Error", 500);
          return;
        }
        if (http) http->Write(out);
        metrics::WriteHelp(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
        metrics::WriteSample(out, "process_resident_memory_bytes", {},
                             static_cast<double>(metrics::ResidentBytes()));
        metrics::WriteHelp(out, "process_open_fds", "Number of open file descriptors.", "gauge");
        metrics::WriteSample(out, "process_open_fds", {}, static_cast<double>(metrics::OpenDescriptors()));
        w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        w.Write(out);
      });
}

}  // namespace vornake::telemetry
