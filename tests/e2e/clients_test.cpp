// What clients meet at the real binary beyond ordinary calls: refusals, the
// API reference and the task list in the language they ask for; bodies of
// JSON arguments that would cost memory, refused by their shape while the
// service's memory is read from /proc; and writes sent by pages of other
// sites.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/envelope.h"
#include "support/files.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/service.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One service serves every test of the suite: it is started before the first test and stopped
// after the last, so tasks made by one test stay visible to the next.
class Clients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps runs of the suite apart, and any leftover from an earlier run with the
    // same id is removed.
    dir_ = fs::temp_directory_path() / ("vornake-e2e-clients-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    testsupport::IsolateHome(dir_ / "home");
    // The script only prints "built", so tasks of branch main end quickly with success.
    testsupport::InitScriptRepo(dir_ / "repos" / "fw", "#!/bin/sh\necho built\n", "Initial firmware");
    // The base configuration plus one allowed CORS origin, which the origin and preflight tests
    // depend on, and a log path inside the work directory.
    service_ = std::make_unique<testsupport::Service>(
        dir_, testsupport::BaseConf(dir_) + "cors_origins: [\"https://ci.example.com\"]\nlogging:\n  path: " +
                  (dir_ / "work" / "log").string() + "\n");
  }
  static void TearDownTestSuite() {
    // The service is stopped before its directory is removed.
    service_.reset();
    fs::remove_all(dir_);
  }

  static testsupport::Response send(const std::string& method, const std::string& target,
                                    Headers headers = {}, std::string body = "") {
    testsupport::Request r;
    r.method = method;
    r.target = target;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return testsupport::Fetch(static_cast<std::uint16_t>(service_->Port()), r);
  }
  static testsupport::Envelope envelope(const testsupport::Response& resp) {
    return testsupport::ParseEnvelope(resp);
  }
  static testsupport::Response postForm(const std::string& target, const std::string& form,
                                        Headers headers = {}) {
    // The form content type is added after any headers the caller passed.
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return send("POST", target, std::move(headers), form);
  }

  // A task of branch main that has ended.
  static std::int64_t endedTask() {
    const auto created = envelope(postForm("/api/builds", "repo=fw&branch=main&commit=main"));
    EXPECT_EQ(created.code(), 200) << created.body;
    const std::int64_t id = created.data()["id"].GetInt64();
    // Polls every 20 ms for up to 60 s; on timeout it records a failure but still returns the id.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto shown = envelope(send("GET", "/api/builds/" + std::to_string(id)));
      const std::string status = shown.data()["status"].GetString();
      // Any status other than queued or running counts as ended.
      if (status != "queued" && status != "running") return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "task " << id << " did not end";
    return id;
  }

  // A field of /proc/<service>/status in KiB ("VmRSS", "VmHWM").
  static long memoryKiB(const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(service_->Pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      // A line reads like "VmRSS:    12345 kB"; stol skips the spaces and stops at " kB", giving
      // 12345. An absent field gives -1.
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }
  // Starts the peak (VmHWM) over from the resident size now.
  static void resetPeak() {
    // 5 is the code clear_refs takes for resetting the peak; other codes clear page-reference bits
    // instead.
    std::ofstream("/proc/" + std::to_string(service_->Pid()) + "/clear_refs") << "5";
  }

  static inline fs::path dir_;
  static inline std::unique_ptr<testsupport::Service> service_;
};

TEST_F(Clients, RefusalsInTheLanguageAsked) {
  const std::int64_t ended = endedTask();
  struct Case {
    std::string method, target, form, chinese, english;
  } cases[] = {
      {"GET", "/api/builds/999999", "", "任务不存在", "no such task"},
      {"POST", "/api/builds/999999/cancel", "", "任务不存在", "no such task"},
      {"POST", "/api/builds/" + std::to_string(ended) + "/cancel", "", "任务已结束（success），无法取消",
       "the task has ended (success) and cannot be cancelled"},
      {"POST", "/api/builds", "repo=fw&branch=main&commit=no-such-tag", "无效的提交号: no-such-tag",
       "invalid commit: no-such-tag"},
      {"POST", "/api/builds", "repo=nope&branch=main&commit=main", "仓库不存在", "no such repository"},
      {"GET", "/api/repos/fw/branches/..%2Fx", "", "非法分支名", "invalid branch name"},
  };
  // A header past 4,096 bytes that asks for English is still answered in Chinese, as are no
  // header, an unsupported language and a wildcard.
  std::string oversized = "en-US,en;q=0.9";
  while (oversized.size() < 4096) oversized += ",en-GB;q=0.8";
  const std::vector<std::string> chineseClients = {"", "zh-CN,zh;q=0.9", "fr", "*", oversized};
  // English wins when it is the best supported choice, even if an unsupported language has a
  // higher weight, as in "de, en;q=0.5".
  const std::vector<std::string> englishClients = {"en", "en-US,en;q=0.9,zh-CN;q=0.8", "de, en;q=0.5"};
  for (const auto& c : cases) {
    for (const auto& language : chineseClients) {
      // Only the first 30 characters go into the trace, to keep the oversized header out of
      // failure messages.
      SCOPED_TRACE(c.target + " " + language.substr(0, 30));
      Headers headers;
      // An empty entry means the header is left out entirely.
      if (!language.empty()) headers.emplace_back("Accept-Language", language);
      const auto resp =
          c.method == "GET" ? send("GET", c.target, headers) : postForm(c.target, c.form, headers);
      EXPECT_EQ(envelope(resp).mesg(), c.chinese);
    }
    for (const auto& language : englishClients) {
      SCOPED_TRACE(c.target + " " + language);
      const Headers headers{{"Accept-Language", language}};
      const auto resp =
          c.method == "GET" ? send("GET", c.target, headers) : postForm(c.target, c.form, headers);
      EXPECT_EQ(envelope(resp).mesg(), c.english);
      EXPECT_EQ(resp.Header("Content-Language"), "en");
    }
  }
  // The refusal's status follows the task, not the text.
  EXPECT_EQ(envelope(postForm("/api/builds/999999/cancel", "")).code(), 404);
  // An ended task answers 400, where the missing one just above answers 404.
  EXPECT_EQ(envelope(postForm("/api/builds/" + std::to_string(ended) + "/cancel", "")).code(), 400);
}

TEST_F(Clients, ReferenceAndListInTheLanguageAsked) {
  const auto reference = [](const std::string& language) {
    Headers headers;
    if (!language.empty()) headers.emplace_back("Accept-Language", language);
    // The reference of GET /api/builds, whose titles and parameter texts follow the language.
    return send("GET", "/api?endpoint=/api/builds&method=GET", headers).body;
  };
  const std::string english = reference("en-GB");
  EXPECT_THAT(english, HasSubstr("\"Build tasks\""));
  EXPECT_THAT(english, HasSubstr("\"Filter by repository\""));
  EXPECT_THAT(english, HasSubstr("\"a whole number, at least 1\""));
  // No header and zh-CN both give the Chinese reference.
  for (const std::string language : {"", "zh-CN"}) {
    const std::string chinese = reference(language);
    EXPECT_THAT(chinese, HasSubstr("\"编译任务列表\"")) << language;
    EXPECT_THAT(chinese, HasSubstr("\"仓库筛选\"")) << language;
  }

  const auto columns = [](const std::string& language) {
    const auto list = envelope(send("GET", "/api/builds", {{"Accept-Language", language}}));
    std::vector<std::string> names;
    // Column titles are the name fields of data.head in the list envelope.
    for (const auto& column : list.data()["head"].GetArray()) names.push_back(column["name"].GetString());
    return names;
  };
  EXPECT_EQ(columns("en"), (std::vector<std::string>{"ID", "Repository", "Branch", "Commit", "Arguments",
                                                     "Memo", "Created", "Started", "Finished", "Status"}));
  EXPECT_EQ(columns("zh"), (std::vector<std::string>{"ID", "仓库", "分支", "提交", "编译参数", "备注",
                                                     "创建时间", "开始时间", "结束时间", "状态"}));
}

// {"k0":0,"k1":1,...}: `members` members of about 12 bytes each.
std::string wideObject(int members) {
  std::string body = "{";
  // wideObject(2) gives {"k0":1,"k1":1}; every value is 1.
  for (int i = 0; i < members; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  return body + "}";
}

// {"a":[1,1,...]}: one member holding `elements` elements.
std::string longArray(int elements) {
  std::string body = "{\"a\":[1";
  // longArray(3) gives {"a":[1,1,1]}.
  for (int i = 1; i < elements; ++i) body += ",1";
  return body + "]}";
}

TEST_F(Clients, JsonBodiesOverTheLimitsRefusedBeforeTheyAreRead) {
  const Headers json{{"Content-Type", "application/json"}};
  struct Case {
    std::string name, body;
    int code;
  } cases[] = {
      {"10,000 members", wideObject(10'000), 400},
      {"10,001 members", wideObject(10'001), 413},
      {"65 levels", "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}", 413},
      {"64 levels", "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}", 400},
      {"deep", "{\"a\":" + std::string(1'000'000, '['), 413},
      {"10,000 elements", longArray(10'000), 400},
      {"10,001 elements", longArray(10'001), 413},
  };
  // Bodies at a limit pass the shape check and are refused by the endpoint with 400, while one
  // step past gives 413. Depth counts the outer object, so 64 brackets make 65 levels. A million
  // unclosed brackets are refused even though no closing bracket ever arrives.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = envelope(send("POST", "/api/builds", json, c.body));
    // The body is cut to 200 characters to keep failure output short.
    EXPECT_EQ(refused.code(), c.code) << refused.body.substr(0, 200);
    if (c.code == 413) {
      EXPECT_THAT(refused.mesg(), HasSubstr("request body too large"));
    }
  }

  // 3 million members, 36 MB: the service's memory hardly moves.
  const std::string huge = wideObject(3'000'000);
  // Resident size is read before the peak is reset, so both limits below are measured from the
  // same starting point.
  const long before = memoryKiB("VmRSS");
  resetPeak();
  const auto refused = envelope(send("POST", "/api/builds", json, huge));
  EXPECT_EQ(refused.code(), 413);
  // The body is some 35,000 KiB. The peak may grow by less than the body plus 16 MiB, and the
  // resident size afterwards by less than 16 MiB, so the refused body is not kept.
  const long bodyKiB = static_cast<long>(huge.size() / 1024);
  EXPECT_LT(memoryKiB("VmHWM") - before, bodyKiB + 16 * 1024);
  EXPECT_LT(memoryKiB("VmRSS") - before, 16 * 1024);
  // And the service goes on serving.
  EXPECT_EQ(send("GET", "/api/version").status, 200);
}

TEST_F(Clients, WritesFromOtherSitesRefused) {
  // The client's requests name their host "test".
  struct Case {
    // Requests with no Origin, an Origin on the host the client names, or the listed origin pass.
    // Another site, a null origin, or Sec-Fetch-Site set to cross-site gets 403.
    std::string method, target;
    Headers headers;
    int status;
  } cases[] = {
      {"POST", "/api/builds", {{"Origin", "https://evil.example"}}, 403},
      {"POST", "/api/builds", {{"Origin", "null"}}, 403},
      {"DELETE", "/api/builds/999999", {{"Origin", "https://evil.example"}}, 403},
      {"POST", "/api/builds/999999/cancel", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/api/builds", {{"Origin", "http://test:8080"}}, 200},
      {"POST", "/api/builds", {{"Origin", "https://ci.example.com"}}, 200},
      {"POST", "/api/builds", {}, 200},
      {"DELETE", "/api/builds/999999", {}, 200},
  };
  // The total task count before and after shows whether any case created a task.
  const auto tasks = [] { return envelope(send("GET", "/api/builds")).data()["total"].GetInt64(); };
  const std::int64_t before = tasks();
  for (const auto& c : cases) {
    // The trace shows the first header's value so the failing case can be told apart.
    SCOPED_TRACE(c.method + " " + c.target + (c.headers.empty() ? "" : " " + c.headers.front().second));
    Headers headers = c.headers;
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // The form names a commit that does not exist, so a request that gets past the origin check is
    // still refused by the endpoint and creates nothing.
    const auto resp = send(c.method, c.target, headers, "repo=fw&branch=main&commit=no-such-tag");
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 403) {
      // A forbidden write gets a plain-text body, not an envelope.
      EXPECT_EQ(resp.body, "Forbidden\n");
    } else {
      EXPECT_NE(envelope(resp).code(), 200) << "the write itself is refused by the endpoint";
    }
  }
  EXPECT_EQ(tasks(), before);
}

TEST_F(Clients, CredentialsOnlyForListedOrigins) {
  // A CORS preflight for a POST that carries a content-type header.
  const Headers preflight{{"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "content-type"}};
  Headers unlisted = preflight, listed = preflight;
  unlisted.emplace_back("Origin", "https://evil.example");
  listed.emplace_back("Origin", "https://ci.example.com");
  const auto refused = send("OPTIONS", "/api/builds", unlisted);
  // An unlisted origin still gets a 204 answer, but one that grants it nothing.
  EXPECT_EQ(refused.status, 204);
  EXPECT_FALSE(refused.Has("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(refused.Has("Access-Control-Allow-Origin"));
  const auto allowed = send("OPTIONS", "/api/builds", listed);
  // A listed origin is echoed back by name, together with permission to send credentials.
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Origin"), "https://ci.example.com");
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Credentials"), "true");
}

}  // namespace
