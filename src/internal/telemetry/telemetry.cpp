/*
 * Keeps build metrics in memory and renders them with gauges read at scrape time. The constructor
 * seeds the ended counters and last-outcome times from the builds table; Observe then adds each
 * started or ended build, while ObserveDiskUsage and the counting methods store into atomics.
 * Write first drops the labels of repositories and branches that vanished, then emits counters,
 * histograms and gauges, querying the table for queued and running counts. MetricsHandler wraps
 * Write with method and access checks and appends the HTTP and process metrics.
 */
#include "internal/telemetry/telemetry.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <tuple>

#include "internal/db/db.h"
#include "internal/gitutil/gitutil.h"
#include "qel/qel.h"
#include "sys/fd.h"
#include "sys/walk.h"
#include "tov/tov.h"

namespace vornake::telemetry {

namespace {

// Upper bounds in seconds, from one second to two hours, shared by the duration histograms and the
// queue-time histogram.
std::vector<double> durationBuckets() {
  return {1, 5, 10, 30, 60, 120, 300, 600, 1200, 1800, 3600, 7200};
}

constexpr auto kPruneEvery = std::chrono::minutes(10);

std::int64_t countWithStatus(sqon::Operator& db, std::string_view status) {
  auto row = sqon::QueryRow(db, "SELECT count(*) AS n FROM builds WHERE status=?", std::string(status));
  return row ? row->Int("n") : 0;
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Queued and running builds stay out of ended_; they are counted live from the table at each
// scrape.
bool isFinal(std::string_view status) {
  return status == db::StatusSuccess || status == db::StatusFailed || status == db::StatusCancelled;
}

// The regular files' bytes below dir; 0 when it cannot be opened.
std::uint64_t bytesBelow(const std::string& dir) {
  const sys::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return 0;
  std::uint64_t total = 0;
  // Only regular files add their size; directories and other entries add nothing.
  sys::Walk(fd.Get(), [&](const std::string&, const struct stat& st) {
    if (S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    return true;
  });
  return total;
}

}  // namespace

BuildMetrics::BuildMetrics(std::shared_ptr<sqon::Operator> db, std::string repoDir, std::string version)
    : db_(std::move(db)),
      repoDir_(std::move(repoDir)),
      version_(std::move(version)),
      lastPrune_(std::chrono::steady_clock::now()),
      queued_(durationBuckets()) {
  // seed runs without the lock, since no other thread can reach the object before construction
  // ends.
  seed();
}

void BuildMetrics::seed() {
  // One grouped query; rows with a non-final status are dropped, so the counters start at the
  // table's totals of ended builds.
  sqon::FetchRow(sqon::Query(*db_, "SELECT repo, status, count(*) AS n FROM builds GROUP BY repo, status"),
                 [&](const sqon::Record& row) {
                   const std::string status = row.Str("status");
                   if (isFinal(status))
                     ended_[{row.Str("repo"), status}] = static_cast<std::uint64_t>(row.Int("n"));
                   return true;
                 });
  // strftime with 'utc' turns the local finished_at text into Unix seconds; each branch's latest
  // success and latest failure become the two fields of one LastOutcome.
  sqon::FetchRow(
      sqon::Query(
          *db_,
          "SELECT repo, branch, status, CAST(strftime('%s', max(finished_at), 'utc') AS INTEGER) AS at "
          "FROM builds WHERE status IN ('success','failed') AND finished_at IS NOT NULL "
          "GROUP BY repo, branch, status"),
      [&](const sqon::Record& row) {
        LastOutcome& last = last_[{row.Str("repo"), row.Str("branch")}];
        (row.Str("status") == db::StatusSuccess ? last.success : last.failure) =
            static_cast<double>(row.Int("at"));
        return true;
      });
}

// 0 when the row or its time is missing, which Observe takes as nothing to record.
double BuildMetrics::createdAt(std::int64_t id) const {
  const auto row = sqon::QueryRow(
      *db_, "SELECT CAST(strftime('%s', created_at, 'utc') AS INTEGER) AS at FROM builds WHERE id=?", id);
  return row && !row->empty() ? static_cast<double>(row->Int("at")) : 0;
}

void BuildMetrics::Observe(const builder::BuildEvent& event) {
  if (event.kind == builder::BuildEvent::Kind::Started) {
    try {
      // Queue time is now minus creation, clamped at 0 so a clock step back gives no negative
      // sample; a build created 100 s ago records 100.
      if (const double created = createdAt(event.id); created > 0)
        queued_.Observe(std::max(0.0, nowSeconds() - created));
    } catch (...) {
      // A busy database costs one observation, never the build.
    }
    return;
  }
  // Ended builds change the maps under the lock, as scrapes on other threads read and prune them.
  const std::lock_guard lock(mu_);
  const RepoStatus key{event.repo, event.status};
  ++ended_[key];
  // A build cancelled while it waited has no start, so it is counted as ended but adds no
  // duration.
  if (!event.startedAt.empty()) {
    auto& histogram = duration_[key];
    // One histogram per repo and status pair, made on first use.
    if (!histogram) histogram = std::make_unique<metrics::Histogram>(durationBuckets());
    histogram->Observe(event.seconds);
  }
  // Only success and failure set a last-outcome time, taken as the moment of the event; a
  // cancelled build changes neither.
  if (event.status == db::StatusSuccess) last_[{event.repo, event.branch}].success = nowSeconds();
  if (event.status == db::StatusFailed) last_[{event.repo, event.branch}].failure = nowSeconds();
}

void BuildMetrics::ObserveDiskUsage(const DiskUsage& usage) {
  logsBytes_ = usage.logs;
  artifactsBytes_ = usage.artifacts;
  buildsBytes_ = usage.builds;
  measured_ = true;
}

void BuildMetrics::CountRetentionDeletions(std::uint64_t builds) {
  // Relaxed order suffices: the counter is only added to and read on its own.
  retentionDeletions_.fetch_add(builds, std::memory_order_relaxed);
}

void BuildMetrics::CountWebhookFailure() {
  webhookFailures_.fetch_add(1, std::memory_order_relaxed);
}

// Repositories whose directory is gone lose all their labels; branches that
// are gone from a repository lose theirs. Runs git once per repository, at
// most every kPruneEvery.
void BuildMetrics::pruneGone() {
  // Repository names are copied under the lock and git runs outside it, so a slow git does not
  // hold up Observe; lastPrune_ moves before git runs, so a second scrape in the same window does
  // not prune again.
  std::set<std::string> repos;
  {
    const std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPrune_ < kPruneEvery) return;
    lastPrune_ = now;
    for (const auto& [key, n] : ended_) repos.insert(key.first);
    for (const auto& [key, last] : last_) repos.insert(key.first);
  }
  std::map<std::string, std::set<std::string>> branches;  // of the repositories that exist
  for (const auto& repo : repos) {
    const std::string path = repoDir_ + "/" + repo;
    // A path that is no repository gets no entry in branches, which marks it gone below.
    if (!gitutil::IsRepo(path)) continue;
    auto listed = gitutil::Branches(path);
    if (listed.error) {
      branches[repo].insert("");  // unknown: keep every branch's labels
      continue;
    }
    branches[repo].insert(listed.value.begin(), listed.value.end());
  }
  const std::lock_guard lock(mu_);
  const auto gone = [&](const std::string& repo) { return !branches.contains(repo); };
  // ended_ and duration_ are keyed by repository and status, so only a vanished repository loses
  // them; branches matter only for last_.
  std::erase_if(ended_, [&](const auto& e) { return gone(e.first.first); });
  std::erase_if(duration_, [&](const auto& e) { return gone(e.first.first); });
  std::erase_if(last_, [&](const auto& e) {
    const auto& [repo, branch] = e.first;
    if (gone(repo)) return true;
    const auto& known = branches.at(repo);
    // A branch's times go only when its repository was listed and no longer has that branch.
    return !known.contains("") && !known.contains(branch);
  });
}

void BuildMetrics::writeBuilds(std::string& out) const {
  using metrics::WriteHelp, metrics::WriteSample;
  // One lock across all three families, so a scrape never sees the maps mid-change or mid-prune.
  const std::lock_guard lock(mu_);
  WriteHelp(out, "vornake_builds_total", "Builds that ended, by repository and final status.", "counter");
  for (const auto& [key, n] : ended_) {
    WriteSample(out, "vornake_builds_total", {{"repo", key.first}, {"status", key.second}},
                static_cast<double>(n));
  }
  WriteHelp(out, "vornake_build_duration_seconds", "Running time of the builds this process ran.",
            "histogram");
  for (const auto& [key, histogram] : duration_) {
    histogram->Write(out, "vornake_build_duration_seconds", {{"repo", key.first}, {"status", key.second}});
  }
  // One loop writes both last-outcome gauges, picking the success or failure field through a
  // member pointer.
  for (const auto& [name, outcome, when] :
       {std::tuple{"vornake_build_last_success_timestamp_seconds", "succeeded", &LastOutcome::success},
        std::tuple{"vornake_build_last_failure_timestamp_seconds", "failed", &LastOutcome::failure}}) {
    WriteHelp(out, name,
              std::string("When a build of the repository branch last ") + outcome + " (Unix time).",
              "gauge");
    for (const auto& [key, last] : last_) {
      // 0 means never, so a branch that has only failed gets no success sample.
      if (last.*when > 0) WriteSample(out, name, {{"repo", key.first}, {"branch", key.second}}, last.*when);
    }
  }
}

void BuildMetrics::Write(std::string& out) {
  using metrics::WriteHelp, metrics::WriteSample;
  // Pruning first keeps dropped labels out of this very scrape.
  pruneGone();
  WriteHelp(out, "vornake_build_info", "The running service's version.", "gauge");
  WriteSample(out, "vornake_build_info", {{"version", version_}}, 1);
  writeBuilds(out);
  WriteHelp(out, "vornake_builds_queued", "Builds waiting to run.", "gauge");
  WriteSample(out, "vornake_builds_queued", {}, static_cast<double>(countWithStatus(*db_, db::StatusQueued)));
  WriteHelp(out, "vornake_builds_running", "Builds running now.", "gauge");
  WriteSample(out, "vornake_builds_running", {},
              static_cast<double>(countWithStatus(*db_, db::StatusRunning)));
  WriteHelp(out, "vornake_build_queued_seconds", "Time the builds this process started spent queued.",
            "histogram");
  queued_.Write(out, "vornake_build_queued_seconds", {});
  // Before the first ObserveDiskUsage the workdir gauge is left out rather than shown as zeros.
  if (measured_) {
    WriteHelp(out, "vornake_workdir_bytes", "Bytes of the files below logs/, artifacts/ and builds/.",
              "gauge");
    for (const auto& [part, bytes] :
         {std::pair{"logs", &logsBytes_}, std::pair{"artifacts", &artifactsBytes_},
          std::pair{"builds", &buildsBytes_}}) {
      WriteSample(out, "vornake_workdir_bytes", {{"dir", part}}, static_cast<double>(bytes->load()));
    }
  }
  WriteHelp(out, "vornake_webhook_failures_total", "Webhook deliveries that failed after every try.",
            "counter");
  WriteSample(out, "vornake_webhook_failures_total", {}, static_cast<double>(webhookFailures_.load()));
  WriteHelp(out, "vornake_retention_deleted_builds_total", "Finished builds retention deleted.", "counter");
  WriteSample(out, "vornake_retention_deleted_builds_total", {},
              static_cast<double>(retentionDeletions_.load()));
}

// Each part is walked separately; a missing part reads 0.
DiskUsage MeasureWorkdir(const std::string& workdir) {
  return DiskUsage{.logs = bytesBelow(workdir + "/logs"),
                   .artifacts = bytesBelow(workdir + "/artifacts"),
                   .builds = bytesBelow(workdir + "/builds")};
}

// builds is captured by reference, which is why it must outlive the handler.
std::shared_ptr<net::Handler> MetricsHandler(BuildMetrics& builds, const metrics::HTTPMetrics* http,
                                             std::function<bool(const net::Request&)> allows) {
  return net::MakeHandler(
      [&builds, http, allows = std::move(allows)](net::ResponseWriter& w, net::Request& r) {
        // Any method but GET and HEAD gets 405 with Allow naming the two.
        if (r.Method() != "GET" && r.Method() != "HEAD") {
          w.Header().Set("Allow", "GET, HEAD");
          net::Error(w, "Method Not Allowed", 405);
          return;
        }
        // With no allows function, every request may read.
        if (allows && !allows(r)) {
          w.Header().Set("WWW-Authenticate", "Bearer");
          net::Error(w, "Unauthorized", 401);
          return;
        }
        std::string out;
        // Room reserved up front so the many appends seldom reallocate.
        out.reserve(16384);
        // When Write throws, the partly built text is discarded and only the 500 goes out.
        try {
          builds.Write(out);
        } catch (const std::exception& e) {
          qel::Logf("metrics: %s", e.what());
          net::Error(w, "Internal Server Error", 500);
          return;
        }
        // The HTTP metrics are optional; a null pointer leaves them out.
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
