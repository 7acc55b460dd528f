/*
 * Wraps another handler to count each request by route pattern and status class and to time it.
 * ServeHTTP hands the handler a StatusRecorder in place of the writer. A local object's destructor
 * then files the status and elapsed seconds under the request's pattern, whether the handler
 * returned or threw. Write renders the counts and histograms as exposition text.
 */
#include "metrics/http.h"

#include <chrono>
#include <exception>

namespace metrics {

namespace {

// Passes everything on and remembers the status that went out.
class StatusRecorder : public net::ResponseWriter {
 public:
  explicit StatusRecorder(net::ResponseWriter& w) : w_(w) {}
  net::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    // Only the first status is kept; a later WriteHeader is still passed on.
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  void Write(std::string_view bytes) override {
    // Bytes, a flush or a file sent before any header mean the server answered 200.
    if (status_ == 0) status_ = 200;
    w_.Write(bytes);
  }
  void Flush() override {
    if (status_ == 0) status_ = 200;
    w_.Flush();
  }
  void WriteFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    if (status_ == 0) status_ = 200;
    w_.WriteFile(fd, offset, count);
  }
  // A handler that wrote nothing was answered 200 by the server, unless it
  // threw (the server then answers 500 or drops the connection).
  int Status(bool threw) const { return status_ != 0 ? status_ : threw ? 500 : 200; }

 private:
  net::ResponseWriter& w_;
  int status_ = 0;
};

constexpr const char* kClassNames[5] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

}  // namespace

HTTPMetrics::HTTPMetrics(std::shared_ptr<net::Handler> next, const std::vector<std::string>& patterns)
    : next_(std::move(next)) {
  for (const auto& p : patterns) routes_.emplace(p, std::make_unique<Route>());
}

HTTPMetrics::Route& HTTPMetrics::route(const std::string& pattern) {
  const auto it = routes_.find(pattern);
  // Any pattern not given to the constructor counts under unmatched_. routes_ never changes, so
  // the lookup needs no lock.
  return it == routes_.end() ? unmatched_ : *it->second;
}

void HTTPMetrics::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  StatusRecorder recorder(w);
  struct Count {
    HTTPMetrics& self;
    net::Request& r;
    StatusRecorder& recorder;
    std::chrono::steady_clock::time_point start;
    // The number of exceptions in flight at construction. Seeing more of them in the destructor
    // means the handler threw.
    int exceptions = std::uncaught_exceptions();
    // Counted on every way out, a handler's exception included.
    ~Count() {
      Route& route = self.route(r.Pattern());
      // Status 404 gives 404/100-1 = 3, the 4xx slot. A status below 100 or above 599 is not
      // counted by class, though its latency still is.
      const int cls = recorder.Status(std::uncaught_exceptions() > exceptions) / 100 - 1;
      if (cls >= 0 && cls < 5) route.byClass.Add(static_cast<std::size_t>(cls));
      route.latency.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  } count{*this, r, recorder, start};
  next_->ServeHTTP(recorder, r);
}

void HTTPMetrics::Write(std::string& out) const {
  const std::string_view total = "vornake_http_requests_total";
  const std::string_view duration = "vornake_http_request_duration_seconds";
  auto each = [&](auto&& fn) {
    for (const auto& [pattern, route] : routes_) fn(std::string_view(pattern), *route);
    fn(std::string_view("unmatched"), unmatched_);
  };
  WriteHelp(out, total, "HTTP requests answered, by route pattern and status class.", "counter");
  each([&](std::string_view pattern, const Route& route) {
    for (int c = 0; c < 5; ++c) {
      const auto n = route.byClass.Get(static_cast<std::size_t>(c));
      // A class never seen gets no line.
      if (n > 0)
        WriteSample(out, total, {{"route", pattern}, {"code", kClassNames[c]}}, static_cast<double>(n));
    }
  });
  WriteHelp(out, duration, "Time to answer an HTTP request, by route pattern.", "histogram");
  each([&](std::string_view pattern, const Route& route) {
    // A route with no observation writes no histogram, but the HELP and TYPE lines go out even so.
    if (route.latency.Count() > 0) route.latency.Write(out, duration, {{"route", pattern}});
  });
}

}  // namespace metrics
