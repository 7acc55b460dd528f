// Compression and cross-origin headers over real loopback HTTP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "gunzip.h"
#include "served.h"
#include "zub/api/gzip.h"

namespace {

using namespace zub;
using namespace zubtest;

// The one origin listed for /cors/listed, and the one trusted in CrossSiteWritesRefused.
constexpr const char* allowedOrigin = "https://ci.example.com";

// Two thousand short, near-identical lines, enough repetition for the compressed body to be under
// a quarter of the plain one.
std::string bigText() {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a build log\n";
  return text;
}

// Bytes that do not compress, written in pieces by the action itself.
Result endlessNoise(Args&, net::ResponseWriter& w, net::Request&) {
  // A fixed-seed xorshift generator; its output is close to random, so gzip cannot shrink it and
  // every chunk has to be sent in full.
  std::uint64_t x = 88172645463325252ull;
  std::string chunk(64 * 1024, '\0');
  for (int i = 0; i < 512; ++i) {  // 32 MB, far beyond the socket buffers
    for (char& c : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    w.Write(chunk);
  }
  return nullptr;
}

// Endpoints for the suite, one per compression or cross-origin case.
void registerEndpoints(net::Router& router) {
  auto text = [](Args&, net::ResponseWriter&, net::Request&) -> Result {
    return zub::Reply(200).WithData(bigText());
  };
  // GET and POST share one action, but the tests expect only GET answers to be compressed.
  zub::Register(api::New("/gz/text")
                    ->EnableGZIP()
                    ->WithHandlers(handler::GET()->WithActions(text), handler::POST()->WithActions(text)),
                router);
  zub::Register(api::New("/gz/off")->WithHandlers(handler::GET()->WithActions(text)), router);
  // A 204 with gzip enabled, for checking that no stream bytes follow a response that has no body.
  zub::Register(api::New("/gz/empty")
                    ->EnableGZIP()
                    ->WithHandlers(handler::GET()->WithActions(
                        [](Args&, net::ResponseWriter& w, net::Request&) -> Result {
                          w.WriteHeader(204);
                          return nullptr;
                        })),
                router);
  // A 200 with no body, which is still expected to carry a complete, empty gzip stream.
  zub::Register(api::New("/gz/emptyok")
                    ->EnableGZIP()
                    ->WithHandlers(handler::GET()->WithActions(
                        [](Args&, net::ResponseWriter& w, net::Request&) -> Result {
                          w.WriteHeader(200);
                          return nullptr;
                        })),
                router);
  zub::Register(api::New("/gz/sized")
                    ->EnableGZIP()
                    ->WithHandlers(handler::GET()->WithActions(
                        [](Args&, net::ResponseWriter& w, net::Request&) -> Result {
                          w.Header().Set("Content-Length", "11");
                          w.WriteHeader(200);
                          w.Write("hello world");
                          return nullptr;
                        })),
                router);
  zub::Register(api::New("/gz/noise")->EnableGZIP()->WithHandlers(handler::GET()->WithActions(endlessNoise)),
                router);

  // Only GET is registered, so the POST row in CrossOriginHeaders is refused with 405.
  zub::Register(api::New("/cors/all")
                    ->WithCORS(cors::AllowAll())
                    ->EnableGZIP()
                    ->WithHandlers(handler::GET()->WithActions(text)),
                router);
  // Every write method plus GET, each answering with Ok, for the cross-site write checks.
  zub::Register(api::New("/cors/write")
                    ->WithCORS(cors::AllowAll())
                    ->WithHandlers(handler::POST()->WithActions(Ok), handler::DELETE()->WithActions(Ok),
                                   handler::New("PUT")->WithActions(Ok), handler::GET()->WithActions(Ok)),
                router);
  zub::Register(api::New("/cors/listed")
                    ->WithCORS(cors::AllowOrigins({allowedOrigin}))
                    ->WithHandlers(handler::GET()->WithActions(Ok)),
                router);
}

class GzipCors : public ServedSuite {
 protected:
  // The server is started once and shared by every test in the suite.
  static void SetUpTestSuite() { Serve(registerEndpoints); }

  static Response fetch(std::string method, std::string target,
                        std::vector<std::pair<std::string, std::string>> h) {
    return Fetch(Port(), testsupport::NewRequest(std::move(method), std::move(target), std::move(h)));
  }

  // A compressor returns to the pool only when the server finishes its answer, which can be after
  // the client has read it; this polls for up to 20 seconds and reports false on timeout.
  static bool waitForPool() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (api::GzipOutstanding() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

TEST_F(GzipCors, CompressionByMethodHeaderAndEndpoint) {
  // The uncompressed body of the same text, used as the reference for every row.
  const std::string plain = fetch("GET", "/gz/off", {}).body;
  ASSERT_NE(plain.find("line 1999 of a build log"), std::string::npos);
  struct Case {
    std::string method, target, acceptEncoding;
    bool compressed;
  } cases[] = {
      {"GET", "/gz/text", "gzip, deflate", true},
      {"GET", "/gz/text", "deflate, gzip;q=0", true},  // a plain substring test
      {"GET", "/gz/text", "", false},
      {"GET", "/gz/text", "GZIP", false},
      {"GET", "/gz/text", "deflate, br", false},
      {"POST", "/gz/text", "gzip", false},
      {"HEAD", "/gz/text", "gzip", false},
      {"GET", "/gz/off", "gzip", false},
  };
  // Only a GET to an endpoint with gzip enabled, whose Accept-Encoding contains "gzip" as a
  // case-sensitive substring, is compressed; "q=0" is not honoured, and POST and HEAD stay plain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.acceptEncoding);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.acceptEncoding.empty()) headers.emplace_back("Accept-Encoding", c.acceptEncoding);
    const Response resp = fetch(c.method, c.target, headers);
    EXPECT_EQ(resp.status, 200);
    if (c.compressed) {
      EXPECT_EQ(resp.Header("Content-Encoding"), "gzip");
      // The compressed length is not known in advance, so the answer carries no Content-Length.
      EXPECT_FALSE(resp.Has("Content-Length"));
      EXPECT_LT(resp.body.size(), plain.size() / 4);
      EXPECT_EQ(testsupport::Gunzip(resp.body), plain);
    } else {
      EXPECT_FALSE(resp.Has("Content-Encoding"));
      // A HEAD answer has no body to compare.
      if (c.method != "HEAD") {
        EXPECT_EQ(resp.body, plain);
      }
    }
  }
  // Refusals of the pipeline are never compressed.
  const Response refused = fetch("DELETE", "/gz/text", {{"Accept-Encoding", "gzip"}});
  // The 405 comes from the pipeline as plain text, even though gzip was accepted.
  EXPECT_EQ(refused.status, 405);
  EXPECT_FALSE(refused.Has("Content-Encoding"));
  EXPECT_EQ(refused.body, "Method Not Allowed\n");
  // Every compressor used in this test must be back in the pool.
  EXPECT_TRUE(waitForPool());
}

TEST_F(GzipCors, WrittenByTheActionItself) {
  const Response sized = fetch("GET", "/gz/sized", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(sized.status, 200);
  // The action's Content-Length of 11 counts the plain bytes and must not reach the client.
  EXPECT_NE(sized.Header("Content-Length"), "11");
  EXPECT_EQ(testsupport::Gunzip(sized.body), "hello world");

  // An answer without a body still carries a whole gzip stream, of nothing.
  const Response emptyOk = fetch("GET", "/gz/emptyok", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(emptyOk.status, 200);
  EXPECT_EQ(emptyOk.Header("Content-Encoding"), "gzip");
  EXPECT_FALSE(emptyOk.body.empty());
  EXPECT_EQ(testsupport::Gunzip(emptyOk.body), "");

  // A 204 has no body to carry the stream, and the stream's bytes must not
  // corrupt the connection.
  testsupport::Client client(Port());
  // The same connection serves the next request, so stray stream bytes after the 204 would break
  // the parsing of the next response.
  const Response empty =
      client.Do(testsupport::NewRequest("GET", "/gz/empty", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  const Response next = client.Do(testsupport::NewRequest("GET", "/gz/sized", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(testsupport::Gunzip(next.body), "hello world");
  EXPECT_TRUE(waitForPool());
}

TEST_F(GzipCors, ClientGoneMidAnswerLeavesThePoolClean) {
  // Stderr is captured because the failed Flush and Close are logged there.
  testing::internal::CaptureStderr();
  {
    testsupport::Client client(Port());
    client.Send("GET /gz/noise HTTP/1.1\r\nHost: test\r\nAccept-Encoding: gzip\r\n\r\n");
    // Gives the server time to start writing before the connection closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }  // closed with megabytes unread: the server's writes fail
  const bool returned = waitForPool();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(returned);
  EXPECT_NE(err.find("zub.api.gz.Flush(): "), std::string::npos) << err;
  EXPECT_NE(err.find("zub.api.gz.Close(): "), std::string::npos) << err;
  // The compressor whose writes failed is returned to the pool, not dropped.
  EXPECT_GE(api::GzipPooled(), 1u);

  // The compressor that failed serves the next answer as good as new.
  const std::string plain = fetch("GET", "/gz/off", {}).body;
  // Three compressed answers in a row, each of which must decode to the plain text.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(testsupport::Gunzip(fetch("GET", "/gz/text", {{"Accept-Encoding", "gzip"}}).body), plain);
  EXPECT_TRUE(waitForPool());
}

TEST_F(GzipCors, CrossOriginHeaders) {
  const std::vector<std::string> corsHeaders = {
      "Access-Control-Allow-Origin", "Access-Control-Allow-Credentials", "Access-Control-Allow-Methods",
      "Access-Control-Allow-Headers", "Vary"};
  // Credentials only for a listed origin: with them, any page the user
  // visits could read through the user's browser what the user may read.
  struct Case {
    std::string method, target, origin;
    int status;
    bool headers, credentials;
  } cases[] = {
      {"GET", "/cors/all", "http://other.example:5173", 200, true, false},
      {"GET", "/cors/all", "", 200, false, false},
      {"OPTIONS", "/cors/all", "http://other.example:5173", 204, true, false},
      {"OPTIONS", "/cors/all", "", 200, false, false},
      {"POST", "/cors/all", "http://test:5173", 405, true, false},  // refusals carry them too
      {"GET", "/cors/listed", allowedOrigin, 200, true, true},
      {"GET", "/cors/listed", "https://evil.example", 200, false, false},
      {"GET", "/cors/listed", "https://ci.example.com.evil.example", 200, false, false},
      {"OPTIONS", "/cors/listed", allowedOrigin, 204, true, true},
      {"OPTIONS", "/cors/listed", "https://evil.example", 204, false, false},
  };
  // With AllowAll, the headers appear only when an Origin is sent, and a preflight OPTIONS answers
  // 204 with one and 200 without. AllowOrigins matches the whole origin, so an allowed name
  // followed by another host gets nothing, while a preflight still answers 204.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.origin);
    std::vector<std::pair<std::string, std::string>> headers{{"Accept-Encoding", "gzip"}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    const Response resp = fetch(c.method, c.target, headers);
    EXPECT_EQ(resp.status, c.status);
    for (const auto& name : corsHeaders) {
      // The credentials header is checked apart from the others, because it is present only for a
      // listed origin.
      if (name != "Access-Control-Allow-Credentials") {
        EXPECT_EQ(resp.Has(name), c.headers) << name;
      }
    }
    EXPECT_EQ(resp.Header("Access-Control-Allow-Credentials"), c.credentials ? "true" : "");
    if (c.headers) {
      EXPECT_EQ(resp.Header("Access-Control-Allow-Origin"), c.origin);
      // Both lists are fixed, whatever the endpoint's registered methods.
      EXPECT_EQ(resp.Header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
      EXPECT_EQ(resp.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-CSRF-Token");
      EXPECT_EQ(resp.Header("Vary"), "Origin");
    }
    // Preflight answers have an empty body and are not compressed, even though gzip is accepted.
    if (c.method == "OPTIONS") {
      EXPECT_EQ(resp.body, "");
      EXPECT_FALSE(resp.Has("Content-Encoding"));
    }
  }
}

// The client names its host "test"; the trusted origin is another site.
TEST_F(GzipCors, CrossSiteWritesRefused) {
  cors::SetTrustedOrigins({allowedOrigin});
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"POST", {{"Origin", "http://other.example"}}, 403},
      {"POST",
       {{"Origin", "http://other.example"}, {"Content-Type", "application/x-www-form-urlencoded"}},
       403},
      {"DELETE", {{"Origin", "https://evil.example"}}, 403},
      {"PUT", {{"Origin", "https://evil.example"}}, 403},
      {"POST", {{"Origin", "null"}}, 403},
      {"POST", {{"Origin", "http://test.evil.example"}}, 403},
      {"POST", {{"Origin", "http://evil.example/test"}}, 403},
      {"POST", {{"Origin", "http://[test"}}, 403},
      {"POST", {{"Origin", "http://"}}, 403},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      // Same site, trusted, or not a browser's: on to the handler.
      {"POST", {{"Origin", "http://test"}}, 200},
      {"POST", {{"Origin", "https://TEST:8443"}}, 200},
      {"POST", {{"Origin", "http://test"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
      {"POST", {{"Origin", allowedOrigin}}, 200},
      {"POST", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"POST", {}, 200},
      {"DELETE", {}, 200},
      {"GET", {{"Origin", "https://evil.example"}}, 200},
      {"OPTIONS", {{"Origin", "https://evil.example"}}, 204},
  };
  // Refused with 403: a cross-site Origin, "null", origins whose host is malformed or only
  // resembles "test", and Sec-Fetch-Site "cross-site" with no Origin. Passed on: an Origin whose
  // host is "test" in any case, scheme or port (which wins over a cross-site Sec-Fetch-Site), the
  // trusted origin, same-origin, and no headers at all. GET and OPTIONS are never checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers.front().second));
    const Response resp = fetch(c.method, "/cors/write", c.headers);
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 403) {
      // Refusals are plain text, not an envelope.
      EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp.body, "Forbidden\n");
    }
  }
  // Cleared so that later tests see no trusted origins.
  cors::SetTrustedOrigins({});
}

// The global policy is read at the first request, not at Register, so an endpoint registered
// before SetGlobalPolicy still applies it.
TEST(GlobalPolicy, TakenAtTheFirstRequest) {
  net::Router router;
  auto endpoint = api::New("/cors/default")->WithHandlers(handler::GET()->WithActions(Ok));
  zub::Register(endpoint, router);
  // Declared before the policy is set, as start-up does.
  cors::SetGlobalPolicy(cors::AllowAll());
  // A no-op deleter wraps the stack router without taking ownership; the server is declared after
  // the router, so it is destroyed first.
  testsupport::TestServer server(std::shared_ptr<net::Handler>(&router, [](net::Handler*) {}));
  const Response resp = Fetch(
      server.Port(), testsupport::NewRequest("GET", "/cors/default", {{"Origin", "http://ui.example"}}));
  EXPECT_EQ(resp.Header("Access-Control-Allow-Origin"), "http://ui.example");
  // Resets the process-wide policy so later tests are unaffected.
  cors::SetGlobalPolicy(nullptr);
}

}  // namespace
