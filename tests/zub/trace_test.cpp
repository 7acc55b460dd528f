/*
 * Checks request tracing and network-range access control, mostly through a loopback server.
 * Before each test, the Trace fixture installs a post-response hook that copies each TraceContext
 * into a Seen under a mutex. After each test it clears both the hook and the sampler. Tests call
 * takeSeen to read and empty what was gathered. The cases cover continuing or replacing an
 * incoming traceparent, what the exit hook sees, the sampler's range, the pooling of contexts,
 * header parsing, and NetRange trust rules, including a single lazy load of its networks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "served.h"
#include "zub/netrange.h"
#include "zub/trace.h"

namespace {

using namespace zub;
using namespace zubtest;

// What the exit hook saw of one call, copied before the context went back.
struct Seen {
  std::string traceId, parentSpanId, spanId, spanName, route, traceparent, reply, args;
  int flags = -1;
  bool hadArgs = false, hadReply = false, hadRequest = false;
  // Times as the context reports them; ExitHookSeesTheWholeCall expects values above 1.6e18, which
  // is nanosecond scale.
  std::int64_t start = 0, end = 0;
};

void registerEndpoints(net::Router& router) {
  // id is a required Int64, so /t/notanumber is refused by validation with a 400 reply before the
  // action runs.
  zub::Register(api::New("/t/{id}")->WithHandlers(
                    handler::GET()
                        ->WithParams(param::New<param::Int64>("id")->IsRequired())
                        ->WithActions([](Args&, net::ResponseWriter&, net::Request& r) -> Result {
                          // Actions find the call's context on the request.
                          const TraceContext* c = GetTraceContext(r);
                          // c is null when the call is not traced, and the body then holds "none".
                          return zub::Reply(200).WithData(dyn::Value(c ? c->TraceId : "none"));
                        })),
                router);
  // NetRange without networks and with the flag off trusts loopback callers and ignores
  // X-Forwarded-For.
  zub::Register(api::New("/open")->WithHandlers(
                    handler::GET()->WithAccessControl(std::make_shared<NetRange>(), false)->WithActions(Ok)),
                router);
  // With the flag on, a parsable X-Forwarded-For decides trust in place of the remote address.
  zub::Register(api::New("/xff")->WithHandlers(
                    handler::GET()->WithAccessControl(std::make_shared<NetRange>(), true)->WithActions(Ok)),
                router);
}

class Trace : public ServedSuite {
 protected:
  static void SetUpTestSuite() { Serve(registerEndpoints); }
  void SetUp() override {
    // Copies the fields out, checks that the request still leads to this same context, and appends
    // the result under mu_.
    WithPostResponseTrace([this](TraceContext& c) {
      Seen s{c.TraceId,
             c.ParentSpanId,
             c.SpanId,
             c.SpanName,
             c.Route,
             c.Traceparent(),
             c.Reply ? c.Reply->String() : "",
             c.Args ? c.Args->String() : "",
             c.Flags};
      s.hadArgs = c.Args != nullptr;
      s.hadReply = c.Reply != nullptr;
      s.hadRequest = c.Request != nullptr && GetTraceContext(*c.Request) == &c;
      s.start = c.StartTime;
      s.end = c.EndTime;
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    });
  }
  void TearDown() override {
    // The hook and sampler are set through free functions, so they are reset before the next test.
    WithPostResponseTrace(nullptr);
    WithTraceFlagFunc(nullptr);
  }

  Response get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Fetch(Port(), Request{.method = "GET",
                                 .target = target,
                                 .headers = std::move(headers),
                                 .body = {},
                                 .contentLength = -1});
  }
  std::vector<Seen> takeSeen() {
    std::lock_guard lock(mu_);
    // Returns the entries gathered so far and leaves the list empty for the next case.
    return std::exchange(seen_, {});
  }

  static bool isLowerHex(const std::string& s, std::size_t n) {
    // True only for exactly n characters, all of them lowercase hex digits.
    return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(Trace, TraceparentIsContinuedOrReplaced) {
  const std::string id = "4bf92f3577b34da6a3ce929d0e0e4736", span = "00f067aa0ba902b7";
  const struct {
    std::string header;
    int sampler;
    bool continued;
    int flags;
  } cases[] = {
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01", 0, true, 1},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", 1, true, 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-fF", 0, true, 255},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", 0, false, 0},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", 1, false, 1},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", 0, false, 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e47366-00f067aa0ba902b7-01", 0, false, 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b-01", 0, false, 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-1", 0, false, 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-00", 0, false, 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e473g-00f067aa0ba902b7-01", 1, false, 1},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736_00f067aa0ba902b7_01", 0, false, 0},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", 0, false, 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", 0, false, 0},
      {"00-" + std::string(10000, 'a') + "-00f067aa0ba902b7-01", 0, false, 0},
      {"", 1, false, 1},
  };
  for (const auto& c : cases) {
    WithTraceFlagFunc([flag = c.sampler](const net::Request&) { return flag; });
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.header.empty()) headers.emplace_back("Traceparent", c.header);
    const Response resp = get("/t/7", headers);
    ASSERT_EQ(resp.status, 200) << c.header.substr(0, 80);
    const auto seen = takeSeen();
    ASSERT_EQ(seen.size(), 1u) << c.header.substr(0, 80);
    const Seen& s = seen[0];
    EXPECT_EQ(s.flags, c.flags) << c.header.substr(0, 80);
    EXPECT_TRUE(isLowerHex(s.traceId, 32)) << s.traceId;
    EXPECT_TRUE(isLowerHex(s.spanId, 16)) << s.spanId;
    // A new span id is made for every call, even one that continues a trace.
    EXPECT_NE(s.spanId, span);
    if (c.continued) {
      EXPECT_EQ(s.traceId, id);
      EXPECT_EQ(s.parentSpanId, span);
    } else {
      EXPECT_NE(s.traceId, id) << c.header.substr(0, 80);
      EXPECT_EQ(s.parentSpanId, "") << c.header.substr(0, 80);
    }
    // Traceparent rebuilds the header from the call's own ids, with the flags as two lowercase hex
    // digits.
    EXPECT_EQ(s.traceparent, "00-" + s.traceId + "-" + s.spanId +
                                 (c.flags == 1     ? "-01"
                                  : c.flags == 255 ? "-ff"
                                                   : "-00"));
    // The action saw the same context the exit hook got.
    EXPECT_NE(resp.body.find(s.traceId), std::string::npos);
  }
}

TEST_F(Trace, ExitHookSeesTheWholeCall) {
  WithTraceFlagFunc([](const net::Request&) { return 1; });
  ASSERT_EQ(get("/t/42?x=1").status, 200);
  // This call fails validation, so its context gets a reply but no Args.
  ASSERT_EQ(get("/t/notanumber").status, 200);
  auto seen = takeSeen();
  ASSERT_EQ(seen.size(), 2u);
  const Seen& served = seen[0];
  EXPECT_EQ(served.route, "/t/{id}");
  EXPECT_EQ(served.spanName, "GET /t/42");
  EXPECT_TRUE(served.hadArgs);
  EXPECT_TRUE(served.hadRequest);
  // The path argument appears as a number and the query argument as text, each inside a list.
  EXPECT_EQ(served.args, R"({"id":[42],"x":["1"]})");
  EXPECT_NE(served.reply.find(R"("code":200)"), std::string::npos);
  EXPECT_GT(served.start, 1'600'000'000'000'000'000);
  EXPECT_GE(served.end, served.start);
  // Refused by validation: no arguments, but the refusal as reply.
  const Seen& refused = seen[1];
  EXPECT_FALSE(refused.hadArgs);
  EXPECT_EQ(refused.args, "");
  EXPECT_TRUE(refused.hadReply);
  EXPECT_NE(refused.reply.find(R"("code":400)"), std::string::npos);
  EXPECT_NE(seen[0].spanId, seen[1].spanId);
}

TEST_F(Trace, SamplerOutsideZeroAndOneMeansNoTrace) {
  // Only 0 and 1 from the sampler trace a call. Other answers leave no context, so the action says
  // "none" and the hook never runs.
  for (int answer : {-1, 2, 100}) {
    WithTraceFlagFunc([answer](const net::Request&) { return answer; });
    const Response resp = get("/t/1");
    EXPECT_EQ(resp.status, 200);
    EXPECT_NE(resp.body.find("none"), std::string::npos) << answer;
  }
  EXPECT_TRUE(takeSeen().empty());
}

TEST_F(Trace, ContextsGoBackToThePoolEmptyEvenWhenTheHookThrows) {
  WithTraceFlagFunc([](const net::Request&) { return 1; });
  // A hook that throws must neither break the answer nor keep the context from being cleared and
  // pooled.
  WithPostResponseTrace([](TraceContext&) { throw std::runtime_error("hook failed"); });
  for (int i = 0; i < 5; ++i) ASSERT_EQ(get("/t/1").status, 200);
  std::vector<std::thread> threads;
  // Four threads make 25 calls each at the same time, so several contexts are in use at once.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 25; ++i) get("/t/1");
    });
  }
  for (auto& t : threads) t.join();
  // The pool holds at most as many contexts as calls ran at once.
  EXPECT_GE(PooledTraceContexts(), 1u);
  EXPECT_LE(PooledTraceContexts(), 8u);

  net::Request r;
  r.SetTarget("/x");
  // A context taken from the pool after all those calls must have empty attributes, reply, args
  // and states.
  TraceHandle h = ApiOnEnter(r, "/x");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Attrs.empty());
  EXPECT_EQ(h->Reply, nullptr);
  EXPECT_EQ(h->Args, nullptr);
  EXPECT_EQ(h->states.String(), "");
  h->states.Set("a", "1");
  h->states.Set("b", "2");
  // states lists the newest entry first.
  EXPECT_EQ(h->states.String(), "b=2,a=1");
}

TEST(TraceDefaults, DefaultSamplingTakesAboutOneCallInAHundred) {
  WithTraceFlagFunc(nullptr);
  WithPostResponseTrace(nullptr);
  net::Request r;
  int sampled = 0;
  const int calls = 20000;
  for (int i = 0; i < calls; ++i) {
    TraceHandle h = ApiOnEnter(r, "/x");
    ASSERT_TRUE(h);
    // Summing Flags counts the sampled calls; 20000 calls at one in a hundred makes about 200.
    sampled += h->Flags;
  }
  // 200 expected; a band far outside chance.
  EXPECT_GT(sampled, 120);
  EXPECT_LT(sampled, 300);
  // Once the last handle is gone, the request no longer refers to any context.
  EXPECT_EQ(GetTraceContext(r), nullptr);
}

TEST(TraceParse, RefusalsAndIds) {
  // Hex in either case is accepted and lowered, and the flags parse as hex, so 0a gives 10.
  // Surrounding spaces, a non-hex flag digit or a wrong separator refuse the header.
  auto tp = ParseTraceparent("00-ABCDEF0123456789abcdef0123456789-0123456789ABCDEF-0a");
  ASSERT_TRUE(tp);
  EXPECT_EQ(tp->traceId, "abcdef0123456789abcdef0123456789");
  EXPECT_EQ(tp->parentId, "0123456789abcdef");
  EXPECT_EQ(tp->flags, 10);
  for (std::string bad : {"", "00", " 00-abcdef0123456789abcdef0123456789-0123456789abcdef-01",
                          "00-abcdef0123456789abcdef0123456789-0123456789abcdef-01 ",
                          "00-abcdef0123456789abcdef0123456789-0123456789abcdef-0x",
                          "00-abcdef0123456789abcdef0123456789+0123456789abcdef-01"})
    EXPECT_FALSE(ParseTraceparent(bad)) << bad;
}

struct TrustCase {
  std::string remote;
  std::string forwarded;  // X-Forwarded-For; empty: absent
  // Whether X-Forwarded-For may decide; passed as the second argument of IsTrustedRequest.
  bool xff;
  std::vector<std::string> nets;
  bool trusted;
};

TEST(NetRangeTrust, ClientAddressRules) {
  const TrustCase cases[] = {
      {"127.0.0.1:5000", "", false, {}, true},
      {"127.200.3.4:5000", "", false, {}, true},
      {"[::1]:5000", "", false, {}, true},
      {"[::ffff:127.0.0.1]:5000", "", false, {}, true},
      {"10.1.2.3:80", "", false, {}, false},
      {"10.1.2.3:80", "", false, {"10.0.0.0/8"}, true},
      {"11.1.2.3:80", "", false, {"10.0.0.0/8", "192.168.1.0/24"}, false},
      {"192.168.1.77:80", "", false, {"10.0.0.0/8", "192.168.1.0/24"}, true},
      {"[2001:db8::5]:80", "", false, {"2001:db8::/32"}, true},
      {"[2001:db9::5]:80", "", false, {"2001:db8::/32"}, false},
      {"10.1.2.3:80", "", false, {"0.0.0.0/0"}, true},
      {"[2001:db8::5]:80", "", false, {"0.0.0.0/0"}, false},
      // The header decides only with the flag, and only when its first element parses.
      {"8.8.8.8:80", "10.0.0.9, 8.8.8.8", true, {"10.0.0.0/8"}, true},
      {"10.0.0.9:80", "8.8.8.8, 10.0.0.9", true, {"10.0.0.0/8"}, false},
      {"8.8.8.8:80", "10.0.0.9", false, {"10.0.0.0/8"}, false},
      {"127.0.0.1:80", "8.8.8.8", true, {}, false},
      {"127.0.0.1:80", "  ::1  ,8.8.8.8", true, {}, true},
      {"10.0.0.9:80", "unknown, 8.8.8.8", true, {"10.0.0.0/8"}, true},
      {"10.0.0.9:80", "", true, {"10.0.0.0/8"}, true},
      {"10.0.0.9:80", std::string(100000, ','), true, {"10.0.0.0/8"}, true},
      {"10.0.0.9:80", "10.0.0.1/8", true, {}, false},
      // Remote addresses that do not split or parse are untrusted.
      {"127.0.0.1", "", false, {}, false},
      {"::1", "", false, {}, false},
      {"localhost:80", "", false, {}, false},
      {"[fe80::1%eth0]:80", "", false, {"fe80::/10"}, false},
      {"", "", false, {"0.0.0.0/0"}, false},
      // Malformed networks are left out of the range.
      {"10.1.2.3:80", "", false, {"10.0.0.0/33", "10.0.0.0", "x/8"}, false},
  };
  for (const auto& c : cases) {
    // The loader handed to NetRange supplies the case's networks.
    NetRange range([nets = c.nets] { return ParseNets(nets); });
    net::Request r;
    r.SetRemoteAddr(c.remote);
    // The header is set only when the case gives one, so an empty string means the header is
    // absent.
    if (!c.forwarded.empty()) r.Header().Set("X-Forwarded-For", c.forwarded);
    EXPECT_EQ(range.IsTrustedRequest(r, c.xff), c.trusted)
        << c.remote << " xff=" << c.xff << " " << c.forwarded.substr(0, 40);
  }
}

TEST(NetRangeTrust, NetworksLoadOnceUnderConcurrentFirstChecks) {
  std::atomic<int> loads{0};
  // The loader counts its runs and sleeps, so the first load is still under way while the other
  // threads reach Contains; it must still run exactly once.
  NetRange range([&] {
    ++loads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ParseNets({"10.0.0.0/8"});
  });
  const auto addr = ParseIP("10.9.9.9");
  ASSERT_TRUE(addr);
  std::atomic<int> trusted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { trusted += range.Contains(*addr); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(trusted.load(), 8);
  // A NetRange built without a loader still trusts loopback.
  EXPECT_TRUE(NetRange().Contains(*ParseIP("::1")));
}

TEST_F(Trace, AccessControlOverLoopback) {
  EXPECT_EQ(get("/open").status, 200);
  // Over loopback the remote address is trusted, so /xff refuses only when the header names an
  // outside address that parses; /open ignores the header.
  EXPECT_EQ(get("/xff", {{"X-Forwarded-For", "8.8.8.8"}}).status, 404);
  EXPECT_EQ(get("/xff", {{"X-Forwarded-For", "not-an-ip"}}).status, 200);
  EXPECT_EQ(get("/open", {{"X-Forwarded-For", "8.8.8.8"}}).status, 200);
}

}  // namespace
