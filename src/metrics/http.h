// metrics: counting every HTTP request by its route pattern and status class,
// with a latency histogram per route. The routes are fixed when the counter is
// made (a request of any other pattern, or of none, counts under "unmatched"),
// so the request path only looks a pattern up in a table that never changes
// and bumps atomics: no lock, no allocation.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "net/http.h"

namespace metrics {

class HTTPMetrics : public net::Handler {
 public:
  // Serves through `next` (which sets the request's pattern, as the router
  // does) and counts what it answered.
  HTTPMetrics(std::shared_ptr<net::Handler> next, const std::vector<std::string>& patterns);

  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override;

  // vornake_http_requests_total{route,code} and
  // vornake_http_request_duration_seconds{route}.
  void Write(std::string& out) const;

 private:
  struct Route {
    Route() : latency(LatencyBuckets()) {}
    ShardedCounts<5> byClass;  // 1xx .. 5xx
    Histogram latency;
  };
  Route& route(const std::string& pattern);

  std::shared_ptr<net::Handler> next_;
  std::map<std::string, std::unique_ptr<Route>, std::less<>> routes_;  // never changes after construction
  Route unmatched_;
};

}  // namespace metrics
