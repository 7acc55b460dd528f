// The real binary's API reference and its cross-origin policy: GET /api lists
// every endpoint of the service with its help and parameters, in the
// client's language and compressed on request; CORS headers follow
// `cors_origins`.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <set>

#include "support/http_client.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The method defaults to GET but the helper also builds POST and OPTIONS requests; no body is ever
// set.
testsupport::Request get(const std::string& target,
                         std::vector<std::pair<std::string, std::string>> headers = {},
                         std::string method = "GET") {
  testsupport::Request r;
  r.method = std::move(method);
  r.target = target;
  r.headers = std::move(headers);
  return r;
}

class Reference : public ::testing::Test {
 protected:
  // Runs before any test starts a service with the base configuration.
  void SetUp() override { fs::create_directories(dir / "repos"); }
  std::string base() const { return testsupport::BaseConf(dir); }

  testsupport::TempDir temp{"vornake-ref"};
  // Initialized from temp, which must therefore stay declared first.
  const fs::path dir = temp.path();
};

std::string text(const rapidjson::Value& v) {
  // Taking the length from the value keeps strings that contain NUL characters whole.
  return std::string(v.GetString(), v.GetStringLength());
}

TEST_F(Reference, ListsEveryEndpointWithHelpAndParameters) {
  testsupport::Service service(dir, base());
  testsupport::Client client(static_cast<std::uint16_t>(service.Port()));
  const auto resp = client.Do(get("/api"));
  rapidjson::Document doc;
  // The whole body is parsed as an envelope whose `code` mirrors the outcome and whose `data`
  // holds one object per endpoint.
  doc.Parse(resp.body.c_str());
  ASSERT_FALSE(doc.HasParseError()) << resp.body;
  ASSERT_EQ(doc["code"].GetInt(), 200);

  std::vector<std::string> listed;
  std::set<std::string> paramsWithoutHelp;
  for (const auto& e : doc["data"].GetArray()) {
    // A name such as "GET /api/builds/{id}", used both for the list check and to label failures.
    const std::string name = text(e["method"]) + " " + text(e["endpoint"]);
    listed.push_back(name);
    // `help` must be present and a non-empty array, since Size is only valid for arrays.
    EXPECT_TRUE(e.HasMember("help") && e["help"].Size() > 0) << name;
    EXPECT_FALSE(e.HasMember("tags")) << name;
    if (!e.HasMember("params")) continue;
    for (const auto& p : e["params"].GetArray()) {
      if (!p.HasMember("help")) paramsWithoutHelp.insert(text(p["name"]));
      // Every parameter named id, on any endpoint, must be required.
      if (text(p["name"]) == "id") {
        EXPECT_TRUE(p["required"].GetBool()) << name;
      }
    }
  }
  // Compared as a vector, so both the count and the order matter: entries run by endpoint path,
  // then by method, as in DELETE before GET for the same path.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "GET /api",
                        "GET /api/builds",
                        "POST /api/builds",
                        "GET /api/builds/statuses",
                        "DELETE /api/builds/{id}",
                        "GET /api/builds/{id}",
                        "GET /api/builds/{id}/artifacts",
                        "GET /api/builds/{id}/artifacts/archive",
                        "GET /api/builds/{id}/artifacts/download",
                        "HEAD /api/builds/{id}/artifacts/download",
                        "POST /api/builds/{id}/cancel",
                        "GET /api/builds/{id}/log",
                        "HEAD /api/builds/{id}/log",
                        "POST /api/builds/{id}/rebuild",
                        "GET /api/repos",
                        "GET /api/repos/{repo}/branches",
                        "GET /api/repos/{repo}/branches/{branch...}",
                        "GET /api/repos/{repo}/mirror",
                        "POST /api/repos/{repo}/push",
                        "GET /api/settings",
                        "GET /api/version",
                    }));
  // Only the paging parameter that carries the sort keys along goes without.
  EXPECT_EQ(paramsWithoutHelp, std::set<std::string>{"sort.keys"});

  // A Chinese client reads the framework's rule texts in Chinese; the
  // service's own texts are Chinese unless a client asks for English.
  const auto commits = client.Do(get("/api?endpoint=/api/repos/{repo}/branches/{branch...}",
                                     {{"Accept-Language", "zh-CN,zh;q=0.9"}, {"Accept-Encoding", "gzip"}}));
  // The exact language tag is checked, along with compression of the answer.
  EXPECT_EQ(commits.Header("Content-Language"), "zh-Hans-u-rg-cnzzzz");
  EXPECT_EQ(commits.Header("Content-Encoding"), "gzip");
  // The same request without compression, so the body can be searched as plain text.
  const auto plain = client.Do(
      get("/api?endpoint=/api/repos/{repo}/branches/{branch...}", {{"Accept-Language", "zh-CN,zh;q=0.9"}}));
  EXPECT_NE(plain.body.find("\"值必须在1~200之间\""), std::string::npos) << plain.body;
  EXPECT_NE(plain.body.find("\"获取分支提交列表（倒序，首条为 HEAD）\""), std::string::npos) << plain.body;
  // Without Accept-Language the framework's rule text turns English while the endpoint's own help
  // stays Chinese.
  const auto english = client.Do(get("/api?endpoint=/api/repos/{repo}/branches/{branch...}"));
  EXPECT_NE(english.body.find("\"value between 1~200\""), std::string::npos) << english.body;
  EXPECT_NE(english.body.find("\"获取分支提交列表（倒序，首条为 HEAD）\""), std::string::npos)
      << english.body;

  // Refusals of the service and of the framework per language.
  const auto missing = client.Do(get("/api/builds", {{"Accept-Language", "zh-CN"}}, "POST"));
  EXPECT_NE(missing.body.find("缺少必须参数'"), std::string::npos) << missing.body;
  // A fresh service has no task 999; English only when asked for, Chinese otherwise.
  const auto unknown = client.Do(get("/api/builds/999", {{"Accept-Language", "en"}}));
  EXPECT_NE(unknown.body.find("no such task"), std::string::npos) << unknown.body;
  EXPECT_NE(client.Do(get("/api/builds/999")).body.find("任务不存在"), std::string::npos);
  // The build list comes back uncompressed even though gzip is accepted, unlike the reference
  // above.
  EXPECT_FALSE(client.Do(get("/api/builds", {{"Accept-Encoding", "gzip"}})).Has("Content-Encoding"));
}

TEST_F(Reference, CrossOriginPolicyFromTheConfiguration) {
  // Credentials only for listed origins; without a list every origin reads
  // what needs none.
  struct Case {
    std::string conf, method, origin;
    // `headers` means Access-Control-Allow-Origin echoes the origin and Vary is present;
    // `credentials` means Access-Control-Allow-Credentials is sent.
    int status;
    bool headers, credentials;
  } cases[] = {
      {"", "GET", "http://any.example", 200, true, false},
      {"", "OPTIONS", "http://any.example", 204, true, false},
      {"", "GET", "", 200, false, false},
      {"cors_origins: [\"https://ci.example.com\"]\n", "GET", "https://ci.example.com", 200, true, true},
      {"cors_origins: [\"https://ci.example.com\"]\n", "GET", "http://any.example", 200, false, false},
      {"cors_origins: [\"https://ci.example.com\"]\n", "OPTIONS", "http://any.example", 204, false, false},
      {"cors_origins: [\"https://ci.example.com\"]\n", "OPTIONS", "https://ci.example.com", 204, true, true},
  };
  std::string running;
  std::unique_ptr<testsupport::Service> service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf + c.method + " " + c.origin);
    // Cases sharing a configuration reuse one service, so these seven cases start only two; the
    // old service is reset before the new one is made, so the two never run together.
    if (!service || running != c.conf) {
      service.reset();
      service = std::make_unique<testsupport::Service>(dir, base() + c.conf);
      running = c.conf;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty origin sends no Origin header at all, which must draw no CORS headers.
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    const auto resp = testsupport::Fetch(static_cast<std::uint16_t>(service->Port()),
                                         get("/api/builds/statuses", headers, c.method));
    EXPECT_EQ(resp.status, c.status);
    // Allowed origins are echoed back exactly; a refused or absent origin gets an empty header
    // value.
    EXPECT_EQ(resp.Header("Access-Control-Allow-Origin"), c.headers ? c.origin : "");
    EXPECT_EQ(resp.Has("Access-Control-Allow-Credentials"), c.credentials);
    // Vary appears exactly when the CORS headers do.
    EXPECT_EQ(resp.Has("Vary"), c.headers);
  }
}

}  // namespace
