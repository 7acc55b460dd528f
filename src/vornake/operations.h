// The opt-in parts of running the service for a team, wired together for
// start-up: build metrics and GET /metrics, webhooks told of ended builds, the
// retention janitor and the access tokens of the API. With none of their keys
// configured only the metrics exist; everything else stays off.
#pragma once

#include <functional>
#include <memory>

#include "internal/auth/auth.h"
#include "internal/builder/builder.h"
#include "internal/db/db.h"
#include "internal/notify/notify.h"
#include "internal/retention/retention.h"
#include "internal/telemetry/telemetry.h"
#include "metrics/http.h"
#include "net/router.h"
#include "sqon/sqon.h"
#include "vornake/conf.h"

namespace vornake {

class Operations {
 public:
  // `ended` is the memory of ended builds' paths the janitor forgets its
  // deletions in.
  Operations(const Config& cfg, std::shared_ptr<sqon::Operator> db, std::shared_ptr<db::EndedPaths> ended);

  // What the build manager tells of its builds: counted, and sent to the webhooks.
  std::function<void(const builder::BuildEvent&)> BuildSink();

  // Once every endpoint is registered on `router`: installs the access check,
  // registers /metrics, starts the janitor, and returns the handler to serve
  // with (the router, each request counted).
  std::shared_ptr<net::Handler> Start(net::Router& router);

 private:
  const Config& cfg_;
  std::shared_ptr<sqon::Operator> db_;
  std::shared_ptr<db::EndedPaths> ended_;
  telemetry::BuildMetrics builds_;
  auth::Tokens tokens_;
  std::unique_ptr<notify::Notifier> notifier_;
  std::string baseURL_;
  std::shared_ptr<metrics::HTTPMetrics> http_;
  std::unique_ptr<retention::Janitor> janitor_;
};

}  // namespace vornake
