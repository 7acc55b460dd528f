// Many clients at once, each in its own language, on one server: every answer
// keeps the language its request asked for, and compressed answers stay
// whole while compressors move between requests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gunzip.h"
#include "net/router.h"
#include "request.h"
#include "support/http_client.h"
#include "zub/api/gzip.h"
#include "zub/internal/jsonread.h"
#include "zub/zub.h"

namespace {

using namespace zub;

// The test loads Chinese and registers one gzip-enabled GET endpoint whose "repo" is required.
// Eight threads then each send forty requests without "repo", so every answer is the refusal text
// and only its language varies.
TEST(LanguageConcurrency, EachRequestKeepsItsLanguage) {
  zub::LoadLanguage("zh");
  auto router = std::make_shared<net::Router>();
  zub::Register(api::New("/c/need")->EnableGZIP()->WithHandlers(
                    handler::GET()
                        ->WithParams(param::New<std::string>("repo")->IsRequired())
                        ->WithActions([](arg::Args&, net::ResponseWriter&, net::Request&) -> handler::Result {
                          return zub::Reply(200);
                        })),
                *router);
  testsupport::TestServer server(router);

  struct Client {
    std::string acceptLanguage, language, mesg;
  };
  // Each row holds the header to send (empty means none), the Content-Language expected back and
  // the refusal text in that language; "fr" has no match and gets the English default.
  const Client kinds[] = {
      {"zh-CN,zh;q=0.9", "zh-Hans-u-rg-cnzzzz", "缺少必须参数'repo'"},
      {"", "en", "missing required argument 'repo'"},
      {"zh-TW-u-nu-latn, zh;q=0.5", "zh-Hans", "缺少必须参数'repo'"},
      {"fr", "en", "missing required argument 'repo'"},
  };
  constexpr int threads = 8, requests = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Thread t uses kinds[t % 4], so with eight threads each kind runs on two threads; for
      // example, threads 1 and 5 both send no header.
      const Client& kind = kinds[t % std::size(kinds)];
      testsupport::Client client(server.Port());
      for (int i = 0; i < requests; ++i) {
        testsupport::Request req = testsupport::NewRequest("GET", "/c/need");
        if (!kind.acceptLanguage.empty()) req.headers.emplace_back("Accept-Language", kind.acceptLanguage);
        // (t + i) % 2 alternates gzip per request, and threads of both parities run at once, so
        // compressed and plain answers are produced side by side on the server.
        const bool gzip = (t + i) % 2 == 0;
        if (gzip) req.headers.emplace_back("Accept-Encoding", "gzip");
        const auto resp = client.Do(req);
        const auto doc =
            internal::ParseJSON(gzip ? testsupport::Gunzip(resp.body) : resp.body).As<dyn::Map>();
        // A mismatch in either the header or the message is counted in an atomic shared by all
        // workers and checked once after every thread has joined.
        if (resp.Header("Content-Language") != kind.language || doc.at("mesg").As<std::string>() != kind.mesg)
          ++wrong;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
  // Once all 320 requests are answered, api::GzipOutstanding must read zero, which checks that no
  // gzip answer kept what it counts.
  EXPECT_EQ(api::GzipOutstanding(), 0u);
}

}  // namespace
