// The call log end to end: real endpoints served over loopback, the shipper
// posting to a real collector (a small HTTP server in this test), reports
// caught from the error-flow log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "calllog/action.h"
#include "common/apilog.h"
#include "net/router.h"
#include "qel/qel_files.h"
#include "support/http_client.h"
#include "tov/tov.h"
#include "zub/internal/jsonread.h"
#include "zub/zub.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Request;
using testsupport::Response;
using zub::arg::Args;
using zub::handler::Result;

// Held blocks the handler until released (for up to 10 s), slow answers after 3.5 s, huge
// announces a 2 GiB body, and reset throws to drop the connection. The others answer at once with
// a good envelope, HTTP 502, non-JSON text, an envelope without code, or code 500.
enum class Answer { ok, badGateway, garbage, noCode, code500, reset, huge, slow, held };

struct Post {
  std::string method, path, contentType, body;
  std::chrono::steady_clock::time_point at;
};

// What the collector saw and how it answers; shared with handler threads
// that may outlive a test.
struct CollectorState {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Post> posts;
  Answer answer = Answer::ok;
  // TearDown sets this so that held handlers answer and none keeps waiting after its test.
  bool released = false;
};

std::shared_ptr<net::Handler> collectorHandler(std::shared_ptr<CollectorState> st) {
  return net::MakeHandler([st](net::ResponseWriter& w, net::Request& r) {
    Post p{std::string(r.Method()), r.Path(), r.Header("Content-Type"), {}, std::chrono::steady_clock::now()};
    char buf[65536];
    // Reads the body in 64 KiB pieces until ReadBody returns 0.
    for (std::size_t n; (n = r.ReadBody(buf, sizeof buf)) > 0;) p.body.append(buf, n);
    Answer answer;
    {
      std::unique_lock lock(st->mu);
      st->posts.push_back(std::move(p));
      answer = st->answer;
      // Every arrival wakes waitPosts. The held wait releases the lock while it sleeps, so later
      // posts are still recorded.
      st->changed.notify_all();
      if (answer == Answer::held) st->changed.wait_for(lock, 10s, [&] { return st->released; });
    }
    switch (answer) {
      case Answer::ok:
      case Answer::held:
        w.Write(R"({"code":200,"data":null,"mesg":""})");
        return;
      case Answer::badGateway:
        w.WriteHeader(502);
        w.Write("upstream down");
        return;
      case Answer::garbage:
        w.Write("<html>not json");
        return;
      case Answer::noCode:
        w.Write(R"({"data":1,"mesg":"x"})");
        return;
      case Answer::code500:
        w.Write(R"({"code":500,"mesg":"full"})");
        return;
      case Answer::reset:
        throw std::runtime_error("collector drops the connection");
      case Answer::huge: {
        // Announces 2 GiB and writes 2048 pieces of 1 MiB, more than the shipper reads of a reply.
        w.Header().Set("Content-Length", "2147483648");
        const std::string chunk(1 << 20, ' ');
        for (int i = 0; i < 2048; ++i) w.Write(chunk);  // throws once the client hangs up
        return;
      }
      case Answer::slow:
        // 3.5 s is longer than the 3 s send limit, so the shipper gives up first.
        std::this_thread::sleep_for(3500ms);
        w.Write(R"({"code":200})");
        return;
    }
  });
}

// Installed as the log writer in SetUp, it keeps each report written. Take hands the reports over
// and empties the list.
class Reports : public tov::Sink {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.emplace_back(bytes);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> text_;
};

class CallLog : public ::testing::Test {
 protected:
  // Both endpoints share one action and sit on a private router, so the process-wide router stays
  // untouched. /api/builds/{id} has a required Int64 parameter, which is why its records carry
  // "id":[7].
  static void SetUpTestSuite() {
    router_ = std::make_shared<net::Router>();
    auto echo = [](Args&, net::ResponseWriter&, net::Request&) -> Result {
      return zub::Reply(200).WithData(dyn::Map{{"html", "<b>&</b>"}});
    };
    zub::Register(zub::api::New("/api/version")->WithHandlers(zub::handler::GET()->WithActions(echo)),
                  *router_);
    zub::Register(zub::api::New("/api/builds/{id}")
                      ->WithHandlers(zub::handler::GET()
                                         ->WithParams(zub::param::New<zub::param::Int64>("id")->IsRequired())
                                         ->WithActions(echo)),
                  *router_);
    service_ = new testsupport::TestServer(router_);
  }
  static void TearDownTestSuite() {
    delete service_;
    router_.reset();
  }

  // Each test gets a fresh sink and a fresh collector on its own port, answering ok unless the
  // test changes it.
  void SetUp() override {
    reports_ = std::make_shared<Reports>();
    tov::SetLogWriter(reports_);
    state_ = std::make_shared<CollectorState>();
    collector_ = std::make_unique<testsupport::TestServer>(collectorHandler(state_));
  }
  void TearDown() override {
    {
      std::lock_guard lock(state_->mu);
      state_->released = true;
    }
    state_->changed.notify_all();
    // Dropping the hook stops its shipper.
    zub::WithPostResponseTrace(nullptr);
    // Restores the default sampling hook and stderr logging for the next test.
    zub::WithTraceFlagFunc(nullptr);
    tov::SetLogWriter(tov::StderrSink());
    collector_.reset();
    qel::LogConfig toStderr;
    qel::InitLogging(&toStderr);
  }

  // The call log posts to this test's collector. `rate` applies only when no filter matches, as
  // SamplingDecisionTable shows.
  void start(std::vector<common::ApiLogFilter> filters, const qel::LogConfig* logging = nullptr,
             double rate = 0.01) {
    common::ApiLog log;
    log.Logger = "127.0.0.1:" + std::to_string(collector_->Port());
    log.Filter = std::move(filters);
    ASSERT_TRUE(log.Init().Empty());
    log.Start(logging, nullptr, rate);
  }
  // One filter with empty subject and expression at rate 1, which samples every call.
  static std::vector<common::ApiLogFilter> everything() { return {{"", "", 1, false, nullptr}}; }

  void setAnswer(Answer a) {
    std::lock_guard lock(state_->mu);
    state_->answer = a;
  }
  // Waits up to `within` for at least n posts and returns all posts so far, fewer on time-out.
  // waitPosts(0, 0ms) is a plain snapshot.
  std::vector<Post> waitPosts(std::size_t n, std::chrono::milliseconds within = 5s) {
    std::unique_lock lock(state_->mu);
    state_->changed.wait_for(lock, within, [&] { return state_->posts.size() >= n; });
    return state_->posts;
  }
  // Polls the sink every 10 ms until n reports arrive or time runs out. Callers check the count.
  std::vector<std::string> waitReports(std::size_t n, std::chrono::milliseconds within = 6s) {
    std::vector<std::string> got;
    const auto until = std::chrono::steady_clock::now() + within;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      for (auto& r : reports_->Take()) got.push_back(std::move(r));
      std::this_thread::sleep_for(10ms);
    }
    return got;
  }

  static Response get(testsupport::Client& c, const std::string& target,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return c.Do(Request{
        .method = "GET", .target = target, .headers = std::move(headers), .body = {}, .contentLength = -1});
  }
  static dyn::List records(const Post& p) { return zub::internal::ParseJSON(p.body).As<dyn::List>(); }
  // The records of all posts, in order, once there are at least n.
  dyn::List waitRecords(std::size_t n, std::chrono::milliseconds within = 5s) {
    dyn::List all;
    const auto until = std::chrono::steady_clock::now() + within;
    do {
      // Rebuilt from every post each round, since one call's record may sit in any batch.
      all.clear();
      for (const auto& p : waitPosts(1, 10ms))
        for (auto& r : records(p)) all.push_back(std::move(r));
    } while (all.size() < n && std::chrono::steady_clock::now() < until);
    return all;
  }

  static inline std::shared_ptr<net::Router> router_;
  static inline testsupport::TestServer* service_ = nullptr;
  std::shared_ptr<Reports> reports_;
  std::shared_ptr<CollectorState> state_;
  std::unique_ptr<testsupport::TestServer> collector_;
};

TEST_F(CallLog, OneRecordIsPostedAtTheNextTickWithEveryMemberInOrder) {
  start(everything());
  testsupport::Client client(service_->Port());
  // The query value and User-Agent contain <, > and &, to test escaping in the body and in the
  // args text.
  ASSERT_EQ(get(client, "/api/builds/7?q=%3Cx%3E", {{"User-Agent", "<probe>&"}}).status, 200);
  // No further call is needed: the tick alone sends the lone record.
  const auto posts = waitPosts(1, 30s);
  ASSERT_EQ(posts.size(), 1u);
  const Post& p = posts[0];
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.path, "/api/submit");
  EXPECT_EQ(p.contentType, "application/octet-stream");
  ASSERT_FALSE(p.body.empty());
  EXPECT_EQ(p.body.back(), '\n');
  // Compact, with <, > and & escaped inside texts.
  EXPECT_EQ(p.body.find_first_of("<>&"), std::string::npos) << p.body;
  EXPECT_NE(p.body.find(R"("user_agent":"\u003cprobe\u003e\u0026")"), std::string::npos) << p.body;

  const char* order[] = {"traceparent", "prev_span", "environ",    "svcname",    "svcaddr",    "http_method",
                         "http_route",  "api_path",  "cli_addr",   "user_agent", "indexes",    "props",
                         "args",        "reply",     "start_nano", "spent_nano", "logged_nano"};
  // Each key is searched from the previous key's position, so finding them all proves this order.
  std::size_t at = 0;
  for (const char* key : order) {
    const auto found = p.body.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " out of order in " << p.body;
    at = found;
  }

  const auto list = records(p);
  ASSERT_EQ(list.size(), 1u);
  const auto& rec = list[0].As<dyn::Map>();
  EXPECT_EQ(rec.at("http_method").As<std::string>(), "GET");
  EXPECT_EQ(rec.at("http_route").As<std::string>(), "/api/builds/{id}");
  EXPECT_EQ(rec.at("api_path").As<std::string>(), "/api/builds/7");
  EXPECT_TRUE(rec.at("cli_addr").As<std::string>().starts_with("127.0.0.1:"));
  EXPECT_EQ(rec.at("user_agent").As<std::string>(), "<probe>&");
  EXPECT_EQ(rec.at("prev_span").As<std::string>(), "");
  EXPECT_EQ(rec.at("svcname").As<std::string>(), "");
  // The texts of args and reply are the house JSON forms, escapes included.
  EXPECT_EQ(rec.at("args").As<std::string>(), R"({"id":[7],"q":["\u003cx\u003e"]})");
  EXPECT_EQ(rec.at("reply").As<std::string>(),
            R"({"code":200,"data":{"html":"\u003cb\u003e\u0026\u003c/b\u003e"}})");
  EXPECT_TRUE(rec.at("indexes").As<dyn::Map>().empty());
  EXPECT_TRUE(rec.at("props").As<dyn::Map>().empty());
  const std::string tp = rec.at("traceparent").As<std::string>();
  EXPECT_EQ(tp.size(), 55u);
  // The catch-all filter sampled the call, so the flags are 01.
  EXPECT_TRUE(tp.ends_with("-01")) << tp;
  EXPECT_GE(zub::internal::Num(rec.at("spent_nano"), nullptr), 0);
  EXPECT_GE(zub::internal::Num(rec.at("logged_nano"), nullptr),
            zub::internal::Num(rec.at("start_nano"), nullptr));
  // A successful post writes no report.
  EXPECT_TRUE(reports_->Take().empty());
}

TEST_F(CallLog, BatchesHoldAtMost128AndTheRestFollowsWithinASecond) {
  start(everything());
  testsupport::Client client(service_->Port());
  // 200 calls are more than one batch of 128.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(get(client, "/api/builds/" + std::to_string(i)).status, 200);
  // A tick may fall among the calls and flush a partial batch early, so the
  // split is 128 + 72 or, say, 50 + 128 + 22; records keep their order.
  const auto list = waitRecords(200);
  ASSERT_EQ(list.size(), 200u);
  bool full = false;
  for (const auto& p : waitPosts(1, 0ms)) {
    EXPECT_LE(records(p).size(), 128u);
    // At least one batch must reach the 128 limit, not just ticks splitting the calls.
    full |= records(p).size() == 128;
  }
  EXPECT_TRUE(full);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(list[i].As<dyn::Map>().at("api_path").As<std::string>(), "/api/builds/" + std::to_string(i));
}

TEST_F(CallLog, RecordsWaitingForATickLeaveInOnePost) {
  testsupport::Client client(service_->Port());
  ASSERT_EQ(get(client, "/api/builds/0").status, 200);  // connected before the shipper starts
  // Calls made right after the start wait a whole tick, so they are just
  // over a second old when it comes; they still leave together.
  start(everything());
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(get(client, "/api/builds/" + std::to_string(i)).status, 200);
  ASSERT_EQ(waitRecords(3).size(), 3u);
  // A short pause, so a stray second post would show in the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waitPosts(1, 0ms).size(), 1u);
}

TEST_F(CallLog, TheFirstMatchingFilterDecidesUnlessTheCallerSampled) {
  // Filters are tried in order: builds paths at rate 1, then a catch-all at rate 0. A caller's
  // traceparent overrides both: flags 01 logs /api/version, and flags 00 keeps /api/builds/2 out.
  start({{"PATH", "/api/builds*", 1, false, nullptr}, {"", "", 0, false, nullptr}});
  testsupport::Client client(service_->Port());
  get(client, "/api/version");
  get(client, "/api/builds/1");
  get(client, "/api/version", {{"Traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}});
  get(client, "/api/builds/2", {{"Traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00"}});
  const auto list = waitRecords(2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].As<dyn::Map>().at("api_path").As<std::string>(), "/api/builds/1");
  // Records keep call order. The caller-sampled call carries the caller's parent id as prev_span.
  EXPECT_EQ(list[1].As<dyn::Map>().at("api_path").As<std::string>(), "/api/version");
  EXPECT_EQ(list[1].As<dyn::Map>().at("prev_span").As<std::string>(), "00f067aa0ba902b7");
  // Nothing else follows at the next tick.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(waitRecords(2).size(), 2u);
}

TEST_F(CallLog, EveryCollectorFailureIsOneReportAndLosesOnlyItsBatch) {
  start(everything());
  // Each failure the collector can show, paired with a text its report must contain.
  const struct {
    Answer answer;
    std::string report;
  } cases[] = {
      {Answer::badGateway, "502 Bad Gateway"},
      {Answer::garbage, ""},
      {Answer::noCode, "reply.Unmarshal: code missing or invalid"},
      {Answer::code500, "full"},
      {Answer::reset, "Post \"http://127.0.0.1:"},
      {Answer::huge, "reply larger than"},
      {Answer::slow, "Post \"http://127.0.0.1:"},
  };
  testsupport::Client client(service_->Port());
  std::size_t postsSoFar = 0;
  for (const auto& c : cases) {
    setAnswer(c.answer);
    ASSERT_EQ(get(client, "/api/version").status, 200);
    // One call per case, waiting for its batch, so each report belongs to its case.
    ASSERT_GE(waitPosts(postsSoFar + 1).size(), postsSoFar + 1);
    const auto got = waitReports(1);
    // A connection kept alive from the batch before that drops without an
    // answer is retried once on a fresh one (libcurl's rule: the server may
    // have closed it while idle), so a dropped batch may arrive twice.
    const std::size_t posted = waitPosts(0, 0ms).size();
    // Only a dropped connection may bring a batch twice through the retry. Every other case allows
    // at most one new post.
    EXPECT_LE(posted, postsSoFar + (c.answer == Answer::reset ? 2 : 1)) << c.report;
    postsSoFar = posted;
    ASSERT_EQ(got.size(), 1u) << c.report << "\n" << (got.empty() ? "" : got.back());
    EXPECT_NE(got[0].find(c.report), std::string::npos) << got[0];
    // The report carries the stack where the failure was raised.
    EXPECT_NE(got[0].find("\n"), std::string::npos);
  }
  // The collector recovers; so does shipping.
  setAnswer(Answer::ok);
  ASSERT_EQ(get(client, "/api/version").status, 200);
  // After recovery the next batch arrives and no report follows.
  ASSERT_EQ(waitPosts(postsSoFar + 1).size(), postsSoFar + 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(reports_->Take().empty());
}

TEST_F(CallLog, AnUnreachableCollectorIsReportedPerBatch) {
  start(everything());
  // With no listener left on the configured port, each send fails to connect.
  collector_.reset();  // nothing listens on the port any more
  testsupport::Client client(service_->Port());
  ASSERT_EQ(get(client, "/api/version").status, 200);
  const auto got = waitReports(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("Post \"http://127.0.0.1:"), std::string::npos) << got[0];
}

TEST_F(CallLog, AHeldCollectorNeverHoldsRequestsAndExcessBatchesAreDroppedWithOneReport) {
  setAnswer(Answer::held);
  start(everything());
  // 3072 calls make 24 batches of 128, split over 4 clients of 768 calls each.
  const int calls = 128 * 24;
  std::vector<std::thread> clients;
  std::atomic<int> served{0};
  const auto began = std::chrono::steady_clock::now();
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      testsupport::Client client(service_->Port());
      // Counts calls answered with 200 while the collector holds every post.
      for (int i = 0; i < calls / 4; ++i) served += get(client, "/api/version").status == 200;
    });
  }
  for (auto& t : clients) t.join();
  const auto took = std::chrono::steady_clock::now() - began;
  // Every call was answered while the collector held all sends.
  EXPECT_EQ(served.load(), calls);
  // Every record is either held by the collector or counted as dropped.
  std::size_t dropped = 0, received = 0;
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Polls until every record is accounted for or 5 s have passed.
  while (received + dropped < static_cast<std::size_t>(calls) && std::chrono::steady_clock::now() < until) {
    for (const auto& r : reports_->Take()) {
      const auto at = r.find(" records dropped");
      if (at == std::string::npos) {
        // A slow run outlives the 3-second limit of the held sends.
        EXPECT_NE(r.find("timed out"), std::string::npos) << r;
        continue;
      }
      // A drop report reads "…, N records dropped". The number after the last ", " before that
      // phrase is added to the total.
      dropped += std::stoul(r.substr(r.rfind(", ", at) + 2));
    }
    received = 0;
    // Counts the records in every post received so far.
    for (const auto& p : waitPosts(16, 10ms)) received += records(p).size();
  }
  // Sends time out after 3 s and free their slots; only a run that made its
  // 24 batches before then must have dropped some (a sanitizer build may not).
  if (took < 2500ms) {
    EXPECT_GT(dropped, 0u);
  }
  // At most 16 posts of 128 records, 2048 in all, may reach the collector.
  EXPECT_LE(received, 16u * 128u);
  // No record goes unaccounted: each was received or counted in a drop report.
  EXPECT_EQ(received + dropped, static_cast<std::size_t>(calls));
}

TEST_F(CallLog, DebugModeWritesUnsampledCallsToTheServiceLog) {
  qeltest::TempDir dir;
  qel::LogConfig logging = qeltest::logConfig(dir.path().string(), true);
  ASSERT_TRUE(qel::InitLogging(&logging).Empty());
  start({}, &logging);
  testsupport::Client client(service_->Port());
  get(client, "/api/version");
  get(client, "/api/version",
      {{"Traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00"}, {"User-Agent", "<ua>"}});
  const auto posts = waitPosts(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(records(posts[0]).size(), 1u);
  // The log must hold the indented record of the call continuing trace 4bf9…, which has flags 00.
  // It shows four spaces per member and <, > and & unescaped. The 17 member lines plus the opening
  // and closing lines give 19 line ends.
  const std::string log = qeltest::readFile(dir / "log");
  // One item per line of the indented record, <, > and & as they are.
  EXPECT_NE(log.find("    \"traceparent\": \"00-4bf92f3577b34da6a3ce929d0e0e4736-"), std::string::npos)
      << log;
  EXPECT_NE(log.find("    \"user_agent\": \"<ua>\","), std::string::npos) << log;
  EXPECT_NE(log.find("    \"indexes\": {},"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 19) << log;
}

TEST(ApiLogConfig, InitChecksFiltersOnlyWithACollector) {
  common::ApiLog off;
  off.Filter = {{"url", "**", 1, false, nullptr}};
  // Without a Logger, Init skips filter checks, so a bad subject and pattern pass.
  EXPECT_TRUE(off.Init().Empty());

  const struct {
    std::vector<common::ApiLogFilter> filters;
    std::string error;
  } cases[] = {
      {{{"PATH", "/api/*", 1, false, nullptr},
        {"Ua", "curl*", 1, true, nullptr},
        {"", "", 0, false, nullptr}},
       ""},
      {{{"path", "ok", 1, false, nullptr}, {"url", "/x", 1, false, nullptr}},
       "ApiLog.Init(#1): invalid 'subj': url"},
      {{{"path", "**", 1, false, nullptr}}, "ApiLog.Init(#0): bad pattern '**'"},
      {{{"ua", "a\\q", 1, true, nullptr}}, "ApiLog.Init(#0): cannot escape 'q'"},
  };
  for (const auto& c : cases) {
    common::ApiLog log;
    log.Logger = "127.0.0.1:1";
    log.Filter = c.filters;
    const auto err = log.Init();
    EXPECT_EQ(err.Empty() ? "" : err.Message(), c.error);
  }
}

TEST(ApiLogConfig, SamplingDecisionTable) {
  common::ApiLog log;
  log.Logger = "x";
  // A folded User-Agent filter at rate 0, then a path filter at rate 1. Each case's `rate` applies
  // only when neither filter matches.
  log.Filter = {{"ua", "*Bot*", 0, true, nullptr}, {"path", "/api/builds*", 1, false, nullptr}};
  ASSERT_TRUE(log.Init().Empty());
  const struct {
    std::string path, ua;
    double rate;
    int sampled;
  } cases[] = {
      {"/api/builds/1", "curl", 0, 1}, {"/api/builds/1", "SearchBOT/1", 1, 0}, {"/api/version", "curl", 0, 0},
      {"/api/version", "curl", 1, 1},  {"/api/Builds", "curl", 0, 0},          {"/api/version", "", 1, 1},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.SetTarget(c.path);
    if (!c.ua.empty()) r.Header().Set("User-Agent", c.ua);
    EXPECT_EQ(common::Sample(r, log.Filter, c.rate), c.sampled) << c.path << " " << c.ua;
  }
}

TEST(ApiLogConfig, DecodesTheYamlSection) {
  const auto node = YAML::Load(R"(
logger: collector.local:9000
filter:
  - {subj: ua, expr: "curl*", rate: 0.5, fold: true}
  - expr: /api/*
)");
  common::ApiLog log;
  common::DecodeApiLog(node, log);
  EXPECT_EQ(log.Logger, "collector.local:9000");
  ASSERT_EQ(log.Filter.size(), 2u);
  EXPECT_EQ(log.Filter[0].Subj, "ua");
  EXPECT_EQ(log.Filter[0].Rate, 0.5);
  EXPECT_TRUE(log.Filter[0].Fold);
  EXPECT_EQ(log.Filter[1].Expr, "/api/*");
  // An omitted rate decodes as 0.
  EXPECT_EQ(log.Filter[1].Rate, 0);
  // A filter given as a map instead of a list throws, and so does a rate that is not a number.
  EXPECT_THROW(common::DecodeApiLog(YAML::Load("filter: {rate: 1}"), log), YAML::Exception);
  EXPECT_THROW(common::DecodeApiLog(YAML::Load("filter: [{rate: high}]"), log), YAML::Exception);
}

}  // namespace
