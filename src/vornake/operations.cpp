/*
 * Wires the service's optional operational parts around one Operations object. The constructor
 * builds the build metrics, the token set and the public base URL, and it builds a notifier only
 * when webhooks or forges are configured. BuildSink gives the build manager a callback that feeds
 * each event to the metrics and then to the notifier, along with the task's database row. Start
 * must run after every route is registered: it copies the router's patterns for the HTTP metrics,
 * adds /metrics, installs the token check and, when retention is enabled, starts the janitor.
 */
#include "vornake/operations.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

#include "dyn/format.h"
#include "internal/gitutil/gitutil.h"
#include "net/url.h"
#include "qel/qel.h"
#include "tov/tov.h"
#include "vornake/ver.h"
#include "zub/api/api.h"

namespace vornake {

namespace {

// Where the webhooks' documents point: this host at the service's port.
std::string serviceURL(std::int64_t port) {
  // The buffer is zero-filled and gethostname gets one byte less than its size, so the name stays
  // terminated even if it is cut short.
  char host[HOST_NAME_MAX + 1] = {0};
  // A failed call or an empty name falls back to localhost, so the URL always has a host.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0)
    std::snprintf(host, sizeof host, "localhost");
  return dyn::Sprintf("http://%s:%d", std::string(host), port);
}

// The task row's part of a webhook document; empty texts when the row cannot
// be read (the document goes out all the same).
notify::TaskFacts taskFacts(sqon::Operator& db, std::int64_t id) {
  // Any failure of the query is logged and swallowed, and the caller still sends its document with
  // the empty facts returned below.
  try {
    // COALESCE turns NULL columns into empty strings, and the aliases a, m, c and t are the keys
    // read below.
    const auto row =
        sqon::QueryRow(db,
                       "SELECT COALESCE(args,'') AS a, COALESCE(memo,'') AS m, COALESCE(commit_msg,'') AS c, "
                       "COALESCE(trigger,'') AS t FROM builds WHERE id=?",
                       id);
    // The fields go out in the order args, memo, commit message, trigger; a missing row falls
    // through to empty facts.
    if (row && !row->empty()) return {row->Str("a"), row->Str("m"), row->Str("c"), row->Str("t")};
  } catch (...) {
    qel::Logf("notify: build #%d: %v", id, tov::ErrorOf(std::current_exception()));
  }
  return {};
}

std::string firstLine(const std::string& text) {
  // Cuts at the first CR or LF, e.g. "abc\r\n" gives "abc"; with neither, npos makes substr keep
  // the whole text.
  return text.substr(0, text.find_first_of("\r\n"));
}

// Where a build's repository came from, for the forges: a mirror's URL as
// configured, else the URL of the repository's remote "origin" ("" when it
// has none: then only a forge's repos can place it); and the commit's full
// hash, which the forges' APIs want.
notify::Origin locateOrigin(const Config& cfg, const std::string& repo, const std::string& commit) {
  const std::string dir = cfg.Repo + "/" + repo;
  // The "^{commit}" suffix makes rev-parse peel tags and refuse names that are not commits,
  // turning a short hash or ref into the full hash.
  const auto full = gitutil::Run(dir, {"rev-parse", "--verify", "--quiet", commit + "^{commit}"});
  // An unresolvable commit yields an Origin that carries only the error text.
  if (full.error) return {.error = full.error.Message()};
  notify::Origin origin{.commit = firstLine(full.value)};
  // A configured mirror wins over the clone's own remote, and the first mirror with the
  // repository's name is the one used.
  for (const auto& mirror : cfg.Triggers.mirrors) {
    if (mirror.name == repo) {
      origin.remote = mirror.url;
      return origin;
    }
  }
  // If remote.origin.url cannot be read, that is not an error: remote simply stays empty.
  if (const auto remote = gitutil::Run(dir, {"config", "--get", "remote.origin.url"}); !remote.error)
    origin.remote = firstLine(remote.value);
  return origin;
}

std::vector<notify::Forge> forgesOf(const Config& cfg) {
  std::vector<notify::Forge> forges;
  for (const auto& entry : cfg.Forges) forges.push_back(entry.Forge);
  return forges;
}

// Relative directories are resolved against the process's working directory and cleaned, e.g.
// "work/../repos" run from /srv gives "/srv/repos".
std::string absoluteDir(const std::string& dir) {
  return net::CleanPath(std::filesystem::absolute(dir).string());
}

}  // namespace

// After initialisation, trailing slashes are stripped from the base URL but at least one character
// is always kept, so a base ending in "//" loses both slashes while a bare "/" survives.
Operations::Operations(const Config& cfg, std::shared_ptr<sqon::Operator> db,
                       std::shared_ptr<db::EndedPaths> ended)
    : cfg_(cfg),
      db_(db),
      ended_(std::move(ended)),
      builds_(db, absoluteDir(cfg.Repo), SysVer()),
      tokens_(cfg.ApiTokens, cfg.ApiTokensForReads),
      baseURL_(cfg.PublicURL.empty() ? serviceURL(cfg.HttpPort) : cfg.PublicURL) {
  while (baseURL_.size() > 1 && baseURL_.back() == '/') baseURL_.pop_back();
  // The notifier's locate callback holds cfg by reference and its failed callback captures this,
  // so both the config and this object must outlive the notifier.
  if (!cfg.Webhooks.empty() || !cfg.Forges.empty())
    notifier_ = std::make_unique<notify::Notifier>(notify::Options{
        .webhooks = cfg.Webhooks,
        .forges = forgesOf(cfg),
        .baseURL = baseURL_,
        .locate = [&cfg](const std::string& repo,
                         const std::string& commit) { return locateOrigin(cfg, repo, commit); },
        .failed = [this] { builds_.CountWebhookFailure(); }});
}

std::function<void(const builder::BuildEvent&)> Operations::BuildSink() {
  // The callback captures this, so it must not be called after the Operations object is gone.
  return [this](const builder::BuildEvent& event) {
    builds_.Observe(event);
    // Ended events always reach the notifier, and started events only when it tells starts. Each
    // sent event costs one row query, made after the metrics have counted the event.
    if (notifier_ && (event.kind == builder::BuildEvent::Kind::Ended || notifier_->TellsStarts()))
      notifier_->Send(event, taskFacts(*db_, event.id));
  };
}

std::shared_ptr<net::Handler> Operations::Start(net::Router& router) {
  // With no tokens configured, no access check is installed at all.
  if (!tokens_.Empty()) zub::api::SetAccessCheck([this](const net::Request& r) { return tokens_.Allows(r); });
  std::function<bool(const net::Request&)> mayRead;
  if (tokens_.ForReads()) mayRead = [this](const net::Request& r) { return tokens_.Carries(r); };
  // The router is not owned here: it outlives serving.
  std::shared_ptr<net::Handler> routed(&router, [](net::Handler*) {});
  // The patterns are copied before /metrics is registered, which is why Start must follow every
  // other registration; /metrics is appended by hand.
  std::vector<std::string> patterns = router.Patterns();
  patterns.push_back("/metrics");
  // The metrics wrapper reaches the router through the non-owning pointer, and it is what Start
  // returns, so each request served is counted.
  http_ = std::make_shared<metrics::HTTPMetrics>(routed, patterns);
  router.Handle("/metrics", telemetry::MetricsHandler(builds_, http_.get(), std::move(mayRead)));
  // The janitor receives the absolute workdir and repository dir, the shared ended-paths memory
  // and the cache limits.
  if (cfg_.Retention.Enabled) {
    janitor_ = std::make_unique<retention::Janitor>(
        db_, retention::Options{
                 .workdir = absoluteDir(cfg_.Workdir),
                 .repoDir = absoluteDir(cfg_.Repo),
                 .rules = {cfg_.Retention.KeepBuilds, cfg_.Retention.KeepDays},
                 .interval = std::chrono::duration_cast<std::chrono::seconds>(cfg_.Retention.Interval),
                 .ended = ended_,
                 .cacheDir = cfg_.CacheDir,
                 .cacheMax = static_cast<std::uint64_t>(cfg_.CacheMax),
                 .swept = [this, workdir = absoluteDir(cfg_.Workdir)](const retention::Report& report) {
                   // After each sweep, the deleted builds are counted and the workdir's disk usage
                   // is measured again.
                   builds_.CountRetentionDeletions(report.builds.size());
                   builds_.ObserveDiskUsage(telemetry::MeasureWorkdir(workdir));
                 }});
  }
  return http_;
}

}  // namespace vornake
