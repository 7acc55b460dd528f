/*
 * Drives a test server with eight client threads, each sending a repeating seven-request cycle
 * over its own keep-alive connection: a good GET, a truncated JSON body, a bad integer, a raising
 * action, a wrong method, an action that writes its own answer, and a malformed multipart body.
 * Afterwards it checks that every answer matched its request, that the panic logger fired once per
 * raise, and that the argument pool drains to zero, including after clients drop out in the middle
 * of a body. A last round shows the server still answers. The atomic counters are shared between
 * client threads, server threads and the final assertions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "served.h"
#include "tov/tov.h"
#include "zub/internal/jsonread.h"

namespace {

using namespace zub;
using namespace zubtest;

// Incremented by the panic logger on server threads, hence atomic.
std::atomic<int> panicReports{0};

std::shared_ptr<net::Router> makeRouter() {
  auto router = std::make_shared<net::Router>();
  // Serves both GET and POST; the check in case 0 expects "tag" to be filled from the X-Tag
  // header, and an absent tag reads as an empty string.
  auto echoN = [](Args& a, net::ResponseWriter&, net::Request&) -> Result {
    return zub::Reply(200).WithData(dyn::Map{{"n", dyn::Value(zub::arg::Get<param::Int>(a, "n"))},
                                             {"tag", zub::arg::Get<std::string>(a, "tag")}});
  };
  zub::Register(
      api::New("/c/echo")->WithHandlers(
          handler::GET()
              ->WithParams(param::New<param::Int>("n")->IsRequired(), param::New<std::string>("tag"))
              ->WithActions(echoN),
          handler::POST()->WithParams(param::New<param::Int>("n")->IsRequired())->WithActions(echoN)),
      *router);
  zub::Register(
      api::New("/c/raise")
          ->WithHandlers(handler::GET()->WithActions(
              [](Args&, net::ResponseWriter&, net::Request&) -> Result { throw tov::New("raised"); })),
      *router);
  zub::Register(api::New("/c/self")->WithHandlers(
                    handler::GET()->WithActions([](Args&, net::ResponseWriter& w, net::Request&) -> Result {
                      // Writing to w directly and returning nullptr sends these bytes as the whole
                      // body, with no JSON envelope.
                      w.Write("self");
                      return nullptr;
                    })),
                *router);
  return router;
}

// Containers may return to the pool only after the client has read its answer, so this polls for
// up to five seconds and leaves the timeout to the caller's assertion.
void waitForPoolDrain() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (zub::arg::Outstanding() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Every enveloped answer is JSON holding a "code" and, for the echo endpoint, "data".
dyn::Map envelopeOf(const Response& resp) {
  return internal::ParseJSON(resp.body).As<dyn::Map>();
}

// One client's mixed traffic on one keep-alive connection; every answer is
// checked against what this client asked for.
void mixedTraffic(std::uint16_t port, int client, int rounds, std::atomic<int>& failures) {
  testsupport::Client conn(port);
  auto check = [&](bool ok) {
    if (!ok) ++failures;
  };
  for (int i = 0; i < rounds; ++i) {
    // n is unique per client and round, so an answer delivered to the wrong connection fails the
    // check.
    const int n = client * 100000 + i;
    const std::string tag = "c" + std::to_string(client);
    switch (i % 7) {
      case 0: {
        auto resp = conn.Do({.method = "GET",
                             .target = "/c/echo?n=" + std::to_string(n),
                             .headers = {{"X-Tag", tag}},
                             .body = {},
                             .contentLength = -1});
        auto body = envelopeOf(resp);
        // Integers come back as int64 values after JSON parsing, whatever type the handler used.
        check(body.at("code") == dyn::Value::OfInt64(200) &&
              body.at("data") ==
                  dyn::Value(dyn::Map{{"n", dyn::Value::OfInt64(n)}, {"tag", dyn::Value(tag)}}));
        break;
      }
      case 1: {
        // The body stops in the middle of an array; the envelope is expected to report 500.
        auto resp = conn.Do({.method = "POST",
                             .target = "/c/echo",
                             .headers = {{"Content-Type", "application/json"}},
                             .body = "{\"n\":" + std::to_string(n) + ",\"x\":[1,",
                             .contentLength = -1});
        check(envelopeOf(resp).at("code") == dyn::Value::OfInt64(500));
        break;
      }
      case 2: {
        // "zz" is not an integer, which the envelope reports as 400.
        auto resp = conn.Do(
            {.method = "GET", .target = "/c/echo?n=zz", .headers = {}, .body = {}, .contentLength = -1});
        check(envelopeOf(resp).at("code") == dyn::Value::OfInt64(400));
        break;
      }
      case 3: {
        auto resp =
            conn.Do({.method = "GET", .target = "/c/raise", .headers = {}, .body = {}, .contentLength = -1});
        check(envelopeOf(resp).at("code") == dyn::Value::OfInt64(500));
        break;
      }
      case 4: {
        // No PUT handler exists, so this is a bare 405 status with no envelope.
        auto resp =
            conn.Do({.method = "PUT", .target = "/c/echo", .headers = {}, .body = "x", .contentLength = -1});
        check(resp.status == 405);
        break;
      }
      case 5: {
        auto resp =
            conn.Do({.method = "GET", .target = "/c/self", .headers = {}, .body = {}, .contentLength = -1});
        check(resp.status == 200 && resp.body == "self");
        break;
      }
      case 6: {
        // A multipart type with no boundary, a malformed Cookie header and a stray body are
        // expected to give 500.
        auto resp = conn.Do({.method = "POST",
                             .target = "/c/echo",
                             .headers = {{"Content-Type", "multipart/form-data"}, {"Cookie", "=; ;;n"}},
                             .body = "--zz",
                             .contentLength = -1});
        check(envelopeOf(resp).at("code") == dyn::Value::OfInt64(500));
        break;
      }
    }
  }
}

TEST(Concurrency, MixedTrafficLeavesPoolsClean) {
  // Installed before the server starts, so every raise is counted.
  zub::WithPanicLogger([](const std::string&, const std::vector<std::string>&) { ++panicReports; });
  testsupport::TestServer server(makeRouter());
  constexpr int clients = 8, rounds = 140;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    // The jthreads join when the block ends, so the counts checked below include all traffic.
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        try {
          mixedTraffic(server.Port(), c, rounds, failures);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "client " << c << ": " << e.what();
        }
      });
  }
  EXPECT_EQ(failures, 0);
  // Case 3 comes up rounds / 7 = 20 times per client, so 8 × 20 = 160 reports are expected.
  EXPECT_EQ(panicReports, clients * (rounds / 7));
  waitForPoolDrain();
  EXPECT_EQ(zub::arg::Outstanding(), 0u);

  // Clients that go away in the middle of a body leave nothing behind.
  for (int i = 0; i < 20; ++i) {
    testsupport::Client conn(server.Port());
    // Content-Length promises 1000 bytes but only a few are sent before the connection closes at
    // the end of the loop body.
    conn.Send(
        "POST /c/echo HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: "
        "1000\r\n\r\n{\"n\":");
  }
  waitForPoolDrain();
  EXPECT_EQ(zub::arg::Outstanding(), 0u);

  // And the server goes on answering.
  mixedTraffic(server.Port(), 99, 14, failures);
  EXPECT_EQ(failures, 0);
}

}  // namespace
