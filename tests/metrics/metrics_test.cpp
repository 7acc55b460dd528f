#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "metrics/http.h"
#include "net/router.h"

using ::testing::HasSubstr;

namespace {

class NullWriter final : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return header_; }
  void WriteHeader(int) override {}
  void Write(std::string_view) override {}
  void Flush() override {}

 private:
  net::Headers header_;
};

TEST(Metrics, SamplesAndHistogramText) {
  std::string out;
  metrics::WriteHelp(out, "m", "Help text.", "counter");
  metrics::WriteSample(out, "m", {{"path", "a\"b\\c\nd"}, {"code", "2xx"}}, 3);
  metrics::WriteSample(out, "g", {}, 0.25);
  EXPECT_EQ(out,
            "# HELP m Help text.\n# TYPE m counter\nm{path=\"a\\\"b\\\\c\\nd\",code=\"2xx\"} 3\ng 0.25\n");

  metrics::Histogram h({1, 0.1, 10});  // bounds are sorted
  for (double v : {0.05, 0.1, 0.5, 5.0, 50.0}) h.Observe(v);
  out.clear();
  h.Write(out, "h", {{"route", "/x"}});
  EXPECT_EQ(out,
            "h_bucket{route=\"/x\",le=\"0.1\"} 2\n"
            "h_bucket{route=\"/x\",le=\"1\"} 3\n"
            "h_bucket{route=\"/x\",le=\"10\"} 4\n"
            "h_bucket{route=\"/x\",le=\"+Inf\"} 5\n"
            "h_sum{route=\"/x\"} 55.65\n"
            "h_count{route=\"/x\"} 5\n");
}

TEST(Metrics, RequestsCountedByRouteAndStatusClassFromManyThreads) {
  auto router = std::make_shared<net::Router>();
  router->HandleFunc("/ok/{id}", [](net::ResponseWriter& w, net::Request&) { w.Write("x"); });
  router->HandleFunc("/gone", [](net::ResponseWriter& w, net::Request&) { w.WriteHeader(410); });
  router->HandleFunc("/silent", [](net::ResponseWriter&, net::Request&) {});
  router->HandleFunc("/throws", [](net::ResponseWriter&, net::Request&) { throw std::runtime_error("x"); });
  metrics::HTTPMetrics counted(router, router->Patterns());

  auto serve = [&](const std::string& target) {
    NullWriter w;
    net::Request r;
    r.SetTarget(target);
    try {
      counted.ServeHTTP(w, r);
    } catch (const std::runtime_error&) {
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) serve("/ok/" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  for (const char* target : {"/gone", "/silent", "/throws", "/nowhere", "/ok/1/extra"}) serve(target);

  std::string out;
  counted.Write(out);
  EXPECT_THAT(out, HasSubstr("vornake_http_requests_total{route=\"/ok/{id}\",code=\"2xx\"} 1000\n"));
  EXPECT_THAT(out, HasSubstr("vornake_http_requests_total{route=\"/gone\",code=\"4xx\"} 1\n"));
  EXPECT_THAT(out, HasSubstr("vornake_http_requests_total{route=\"/silent\",code=\"2xx\"} 1\n"));
  EXPECT_THAT(out, HasSubstr("vornake_http_requests_total{route=\"/throws\",code=\"5xx\"} 1\n"));
  EXPECT_THAT(out, HasSubstr("vornake_http_requests_total{route=\"unmatched\",code=\"4xx\"} 2\n"));
  EXPECT_THAT(out, HasSubstr("vornake_http_request_duration_seconds_count{route=\"/ok/{id}\"} 1000\n"));
}

}  // namespace
