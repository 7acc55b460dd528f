/*
 * Runs a set of endpoints behind a real loopback server and checks how the request pipeline turns
 * each action's outcome into an HTTP answer. registerEndpoints declares one endpoint per behaviour
 * on the router that ServedSuite::Serve hands it. Those behaviours are return values, throws, raw
 * replies, mock specs, access and rate limits, and subtree paths. The Pipeline fixture installs a
 * panic logger before serving, so failure reports land in the shared PanicLog. Tests fetch paths
 * and compare status, headers and bodies; envelope() checks the headers of the JSON wrapper before
 * parsing it. The Declarations tests need no server and work on handler and endpoint objects
 * alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <sstream>

#include "served.h"
#include "tov/tov.h"
#include "zub/api/responser.h"
#include "zub/internal/jsonread.h"

namespace {

using namespace zub;
using namespace zubtest;

// Gathers every report the panic logger receives. The mutex is taken both by the logger installed
// in SetUpTestSuite and by the test that reads the reports.
struct PanicLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> reports;
};
// A function-local static, so the same log is reached by the logger lambda and by the tests,
// whichever touches it first.
PanicLog& panicLog() {
  static PanicLog log;
  return log;
}

// Counts runs of the /api/builds action, so MethodDispatch can show that HEAD and OPTIONS are
// answered without running it.
std::atomic<int> buildsActionRuns{0};
// Filled by the /r/record action with the compact text of its recorder's reply, and read
// afterwards by SelfWrittenAnswerIsLeftAlone.
std::string selfWrittenRecord;

// Kept out of line so it appears as its own stack frame. FailureReportNamesTheRaisingFunction
// expects the first frame to name this function and this file.
[[gnu::noinline]] Result raiseFailure(Args&, net::ResponseWriter&, net::Request&) {
  throw tov::New("boom in action");
}

// Refuses every request; /acl uses it to show that a refusal becomes a plain-text 404 rather than
// an envelope.
struct DenyAll : handler::TrustedRange {
  bool IsTrustedRequest(const net::Request&, bool) const override { return false; }
};

// Shorthand for a GET handler with the given actions.
template <class F>
handler::Handler::Ptr get(F action) {
  return handler::GET()->WithActions(action);
}

void registerEndpoints(net::Router& router) {
  // Registers an endpoint with a single handler at path on the router passed in.
  auto reg = [&](const std::string& path, handler::Handler::Ptr h) {
    zub::Register(api::New(path)->WithHandlers(h), router);
  };

  // The service's version endpoint, declared the way start-up declares it.
  zub::Register(
      api::New("api/version")
          ->WithHandlers(handler::GET()
                             ->WithHelp("获取服务版本信息")
                             ->WithActions([](Args&, net::ResponseWriter&, net::Request&) -> Result {
                               // The data map goes out inside the JSON envelope;
                               // VersionEndpointAnswersTheEnvelope checks the exact indented text.
                               return zub::Reply(200).WithData(
                                   dyn::Map{{"name", "vornake"}, {"version", "vornake 1.2.3 (abc1234)"}});
                             })),
      router);

  // The same action serves GET and POST, so Allow lists both, and the counter shows whether any
  // method ran it.
  auto list = [](Args&, net::ResponseWriter&, net::Request&) -> Result {
    ++buildsActionRuns;
    return zub::Reply(200).WithData(dyn::List{});
  };
  zub::Register(api::New("/api/builds")
                    ->WithHandlers(handler::GET()->WithActions(list), handler::POST()->WithActions(list)),
                router);
  // A handler for method "*" accepts any method and echoes it as the message. HEAD on it still
  // sends an Allow header, but an empty one.
  zub::Register(api::New("/star")->WithHandlers(handler::New("*")->WithActions(
                    [](Args&, net::ResponseWriter&, net::Request& r) -> Result {
                      return zub::Reply(200).WithHelp(std::string(r.Method()));
                    })),
                router);

  // Returning a 404 Reply still gives HTTP 200, because the code travels inside the envelope, as
  // EnvelopeWithMessageIsFourLines checks.
  reg("/r/notfound", get([](Args&, net::ResponseWriter&, net::Request&) -> Result {
        return zub::Reply(404).WithHelp("任务不存在");
      }));
  // Returning the Args from the last action leaves the chain without a reply, which is answered as
  // 500 "action chain broken".
  reg("/r/broken", get([](Args& a, net::ResponseWriter&, net::Request&) -> Result { return a; }));
  // A plain int is not a valid reply; the 500 message names the path and the type 'int'.
  reg("/r/int", get([](Args&, net::ResponseWriter&, net::Request&) -> Result { return 42; }));
  reg("/r/other", get([](Args&, net::ResponseWriter&, net::Request&) -> Result {
        // Result::Other carries a type name and a text, and the 500 message quotes the type name.
        return Result::Other("*os.File", "&{file}");
      }));
  // A returned error gives a 500 whose message is the error text exactly as written, with the
  // percent sign untouched.
  reg("/r/error",
      get([](Args&, net::ResponseWriter&, net::Request&) -> Result { return tov::New("disk full 100%"); }));
  reg("/r/self", get([](Args&, net::ResponseWriter& w, net::Request&) -> Result {
        w.Header().Set("Content-Type", "text/plain");
        w.Write("hello");
        // Returning nullptr after writing leaves the response exactly as the action wrote it.
        return nullptr;
      }));
  reg("/r/thrown", get([](Args&, net::ResponseWriter&, net::Request&) -> Result {
        // A thrown Reply is answered like a returned one, with code 409. ActionResults expects the
        // argument 1000 to appear as "1,000" in the message.
        throw zub::Reply(409).WithHelp("冲突 %d", {dyn::Value(1000)});
      }));
  reg("/r/raise", handler::GET()->WithActions(raiseFailure));
  // A tov error, a standard exception or a thrown int all end in the generic failureMessage, with
  // an empty string as data.
  reg("/r/std", get([](Args&, net::ResponseWriter&, net::Request&) -> Result {
        throw std::out_of_range("vector::_M_range_check");
      }));
  reg("/r/weird", get([](Args&, net::ResponseWriter&, net::Request&) -> Result { throw 42; }));
  // A raw reply refuses integer data, so WithData throws inside the action and the request ends
  // like the other failures.
  reg("/r/rawbad", get([](Args&, net::ResponseWriter&, net::Request&) -> Result {
        return zub::RawReply(200).WithData(dyn::Value(5));
      }));
  // A handler with no actions answers 501 Not Implemented.
  reg("/r/noaction", handler::GET());
  // With no action, the reply spec is served as mock data, and its message gains a note that the
  // backend is not implemented.
  reg("/r/mock", handler::GET()->WithReplySpec(zub::Reply(200).WithData(dyn::List{"x"}).WithHelp("sample")));
  // When the action returns 501, the spec is served in its place: code 201 with only the mock note
  // as the message.
  reg("/r/mock501", get([](Args&, net::ResponseWriter&, net::Request&) -> Result {
                      return zub::Reply(501);
                    })->WithReplySpec(zub::Reply(201)));
  // Stream data cannot be marshalled into an envelope; UnwritableDataLeavesAnEmptyAnswer expects
  // status 200 with an empty body.
  reg("/r/unwritable", get([](Args&, net::ResponseWriter&, net::Request&) -> Result {
        zub::Reply r(200);
        r.Data = internal::Stream(std::make_shared<std::istringstream>("x"));
        return r;
      }));
  // Each action receives the Args returned by the one before it. The second action swaps in a
  // pooled container, and the third sees "one,two" only because that swap carried the value
  // forward.
  reg("/r/chain", handler::GET()->WithActions(
                      [](Args& a, net::ResponseWriter&, net::Request&) -> Result {
                        a.Context()["step"] = dyn::Value("one");
                        return a;
                      },
                      [](Args& a, net::ResponseWriter&, net::Request&) -> Result {
                        // Hands on a container of its own from the pool.
                        auto next = zub::arg::Acquire();
                        next->Context()["step"] = dyn::Value(a.Context()["step"].As<std::string>() + ",two");
                        return next;
                      },
                      [](Args& a, net::ResponseWriter&, net::Request&) -> Result {
                        return zub::Reply(200).WithData(a.Context()["step"]);
                      }));
  // api::responser wraps the writer and records what passes through it. Its Record reports a raw
  // reply whose mime is the Content-Type that was set.
  reg("/r/record", get([](Args&, net::ResponseWriter& w, net::Request&) -> Result {
        api::responser rec(w);
        rec.Header().Set("Content-Type", "text/x");
        rec.Write("abc");
        selfWrittenRecord = rec.Record().String();
        return nullptr;
      }));

  // Registers a GET that returns make()'s reply on a handler marked WithRawReplies, so the reply
  // is sent as it is instead of inside an envelope.
  auto raw = [&](const std::string& path, std::function<zub::Reply()> make) {
    reg(path, handler::GET()->WithRawReplies()->WithActions(
                  [make](Args&, net::ResponseWriter&, net::Request&) -> Result { return make(); }));
  };
  // The message becomes both the body and the X-Zub-Mesg header.
  raw("/raw/404", [] { return zub::RawReply(404).WithHelp("日志尚未生成"); });
  // Byte data given no MIME type goes out as application/octet-stream, with no message header.
  raw("/raw/bytes", [] { return zub::RawReply(200).WithData(internal::Bytes{std::string("\0\1", 2)}); });
  // A message that is not valid UTF-8 is sent Base64-encoded ("//4=") in both the header and the
  // body.
  raw("/raw/badutf8", [] { return zub::RawReply(500).WithHelp("\xff\xfe"); });
  // In the header copy, CR and LF become spaces, so no second header line appears; the body keeps
  // them as they are.
  raw("/raw/newline", [] { return zub::RawReply(400).WithHelp("a\r\nSet-Cookie: x=1"); });
  // All 100000 bytes of the stream are copied, under the given MIME type.
  raw("/raw/stream", [] {
    return zub::RawReply(200)
        .WithMimeType("text/csv")
        .WithData(internal::Stream(std::make_shared<std::istringstream>(std::string(100000, 'z'))));
  });

  reg("/acl", get([](Args&, net::ResponseWriter&, net::Request&) -> Result {
                return zub::Reply(200);
              })->WithAccessControl(std::make_shared<DenyAll>(), true));
  // With these limits the first call passes and an immediate second call is refused with 429.
  reg("/rate", get([](Args&, net::ResponseWriter&, net::Request&) -> Result {
                 return zub::Reply(200);
               })->WithRateLimit(0.001, 1));
  // The trailing "/?" registers both /sub and the /sub/ subtree; the action echoes the path it
  // received.
  reg("/sub/?", get([](Args&, net::ResponseWriter&, net::Request& r) -> Result {
        return zub::Reply(200).WithData(dyn::Value(r.Path()));
      }));
}

class Pipeline : public ServedSuite {
 protected:
  // The panic logger is installed before Serve, so reports from the very first request are
  // collected.
  static void SetUpTestSuite() {
    zub::WithPanicLogger([](const std::string& mesg, const std::vector<std::string>& stack) {
      std::lock_guard lock(panicLog().mu);
      panicLog().reports.emplace_back(mesg, stack);
    });
    Serve(registerEndpoints);
  }

  // Sends one request without a body to the suite's server and returns the whole response.
  static Response fetch(const std::string& target, const std::string& method = "GET",
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Fetch(Port(), Request{.method = method,
                                 .target = target,
                                 .headers = std::move(headers),
                                 .body = {},
                                 .contentLength = -1});
  }
  // The EXPECTs do not stop the parse. A wrong header is reported, yet callers still get code,
  // mesg and data back.
  static dyn::Map envelope(const Response& resp) {
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.Header("Content-Type"), "application/json");
    EXPECT_EQ(resp.Header("X-Content-Type-Options"), "nosniff");
    return internal::ParseJSON(resp.body).As<dyn::Map>();
  }
};

TEST_F(Pipeline, VersionEndpointAnswersTheEnvelope) {
  const Response resp = fetch("/api/version");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), "application/json");
  // The indent is four spaces and the body ends with a newline after the closing brace.
  EXPECT_EQ(resp.Header("Content-Language"), "en");
  EXPECT_EQ(resp.body,
            "{\n"
            "    \"code\": 200,\n"
            "    \"data\": {\n"
            "        \"name\": \"vornake\",\n"
            "        \"version\": \"vornake 1.2.3 (abc1234)\"\n"
            "    }\n"
            "}\n");
}

TEST_F(Pipeline, EnvelopeWithMessageIsFourLines) {
  const Response resp = fetch("/r/notfound");
  EXPECT_EQ(resp.status, 200);
  // Status stays 200 while the code member carries 404; code comes before mesg.
  EXPECT_EQ(resp.body, "{\n    \"code\": 404,\n    \"mesg\": \"任务不存在\"\n}\n");
}

TEST_F(Pipeline, ActionResults) {
  struct Case {
    std::string path;
    int code;
    std::string mesg;
    std::string data;  // compact JSON of "data"; empty: no data member
  };
  // The generic text used for actions that throw something other than a Reply, or whose reply
  // cannot be built; these cases carry "" as data.
  const std::string failure = std::string(internal::failureMessage);
  const Case cases[] = {
      {"/r/broken", 500, "action chain broken", ""},
      {"/r/int", 500, "/r/int: invalid action reply 'int'", ""},
      {"/r/other", 500, "/r/other: invalid action reply '*os.File'", ""},
      {"/r/error", 500, "disk full 100%", ""},
      {"/r/thrown", 409, "冲突 1,000", ""},
      {"/r/raise", 500, failure, R"("")"},
      {"/r/std", 500, failure, R"("")"},
      {"/r/weird", 500, failure, R"("")"},
      {"/r/rawbad", 500, failure, R"("")"},
      {"/r/noaction", 501, "Not Implemented", ""},
      {"/r/mock", 200, "sample (Mock data. Backend not implemented)", R"(["x"])"},
      {"/r/mock501", 201, "Mock data. Backend not implemented", ""},
      {"/r/chain", 200, "", R"("one,two")"},
  };
  for (const auto& c : cases) {
    const auto body = envelope(fetch(c.path));
    // The envelope's text form lists its members in name order, code first.
    EXPECT_TRUE(dyn::Value(body).Text().starts_with("map[code:" + std::to_string(c.code) + " ")) << c.path;
    EXPECT_EQ(body.at("code"), dyn::Value::OfInt64(c.code)) << c.path;
    const auto mesg = body.find("mesg");
    // An absent member counts as empty text, which matches the empty strings in the table.
    EXPECT_EQ(mesg == body.end() ? "" : mesg->second.As<std::string>(), c.mesg) << c.path;
    const auto data = body.find("data");
    EXPECT_EQ(data == body.end() ? "" : dyn::ToJSON(data->second), c.data) << c.path;
  }
}

TEST_F(Pipeline, FailureReportNamesTheRaisingFunction) {
  {
    std::lock_guard lock(panicLog().mu);
    // Earlier requests in the suite may already have logged failures, so the log is cleared and
    // exactly one report from /r/raise is expected.
    panicLog().reports.clear();
  }
  fetch("/r/raise");
  std::lock_guard lock(panicLog().mu);
  ASSERT_EQ(panicLog().reports.size(), 1u);
  const auto& [mesg, stack] = panicLog().reports.front();
  EXPECT_EQ(mesg, "boom in action");
  ASSERT_FALSE(stack.empty());
  // The first frame must name raiseFailure, start with "(" and point into this file.
  EXPECT_NE(stack.front().find("raiseFailure"), std::string::npos) << stack.front();
  EXPECT_TRUE(stack.front().starts_with("(")) << stack.front();
  EXPECT_NE(stack.front().find("pipeline_test.cpp:"), std::string::npos) << stack.front();
}

TEST_F(Pipeline, SelfWrittenAnswerIsLeftAlone) {
  const Response resp = fetch("/r/self");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), "text/plain");
  EXPECT_EQ(resp.body, "hello");
  // /r/record writes through a recorder; its reply text shows a raw 200 whose mime is the type the
  // action set.
  fetch("/r/record");
  EXPECT_EQ(selfWrittenRecord, R"({"code":200,"mesg":"OK","mime":"text/x","raw":true})");
}

TEST_F(Pipeline, UnwritableDataLeavesAnEmptyAnswer) {
  // The unmarshallable stream leaves HTTP 200 and nothing written.
  const Response resp = fetch("/r/unwritable");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
}

TEST_F(Pipeline, RawReplies) {
  struct Case {
    std::string path;
    int status;
    std::string contentType;
    std::string mesgHeader;  // empty: header absent
    std::string body;
  };
  const Case cases[] = {
      {"/raw/404", 404, "text/plain; charset=utf-8", "日志尚未生成", "日志尚未生成"},
      {"/raw/bytes", 200, "application/octet-stream", "", std::string("\0\1", 2)},
      {"/raw/badutf8", 500, "text/plain; charset=utf-8", "//4=", "//4="},
      {"/raw/newline", 400, "text/plain; charset=utf-8", "a  Set-Cookie: x=1", "a\r\nSet-Cookie: x=1"},
      {"/raw/stream", 200, "text/csv", "", std::string(100000, 'z')},
  };
  for (const auto& c : cases) {
    const Response resp = fetch(c.path);
    EXPECT_EQ(resp.status, c.status) << c.path;
    EXPECT_EQ(resp.Header("Content-Type"), c.contentType) << c.path;
    // Has and Header are checked separately, so an empty header value is not mistaken for an
    // absent one.
    EXPECT_EQ(resp.Has("X-Zub-Mesg"), !c.mesgHeader.empty()) << c.path;
    EXPECT_EQ(resp.Header("X-Zub-Mesg"), c.mesgHeader) << c.path;
    EXPECT_EQ(resp.Header("X-Content-Type-Options"), "nosniff") << c.path;
    // No Set-Cookie header may appear, even for /raw/newline, whose message holds CR LF before
    // "Set-Cookie".
    EXPECT_FALSE(resp.Has("Set-Cookie")) << c.path;
    EXPECT_EQ(resp.body, c.body) << c.path;
  }
}

TEST_F(Pipeline, MethodDispatch) {
  const int before = buildsActionRuns;
  // HEAD is answered from the declaration: 200, an Allow header listing the declared methods, and
  // a Date, all without running the action.
  const Response head = fetch("/api/builds", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Allow"), "GET, POST");
  std::tm date{};
  const std::string dateText = head.Header("Date");
  const char* end = strptime(dateText.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &date);
  // The Date must parse completely in the fixed GMT form "Www, DD Mon YYYY HH:MM:SS GMT", which is
  // 3+1+1+2+1+3+1+4+1+8+1+3 = 29 characters.
  EXPECT_TRUE(end != nullptr && *end == '\0' && dateText.size() == 29) << dateText;
  EXPECT_EQ(buildsActionRuns, before);

  // An undeclared method gets a plain-text 405, not an envelope.
  const Response put = fetch("/api/builds", "PUT");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(put.body, "Method Not Allowed\n");

  // OPTIONS answers 200 with an empty body, also without running the action.
  const Response options = fetch("/api/builds", "OPTIONS");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(buildsActionRuns, before);

  const Response starHead = fetch("/star", "HEAD");
  EXPECT_EQ(starHead.status, 200);
  EXPECT_TRUE(starHead.Has("Allow"));
  EXPECT_EQ(starHead.Header("Allow"), "");
  // Every method other than HEAD, OPTIONS included, reaches the "*" action, which returns the
  // method as mesg.
  for (const std::string method : {"GET", "PUT", "PATCH", "OPTIONS"}) {
    EXPECT_EQ(envelope(fetch("/star", method)).at("mesg"), dyn::Value(method));
  }
}

TEST_F(Pipeline, AccessAndRateRefusalsArePlainText) {
  const Response denied = fetch("/acl");
  // The DenyAll refusal is a plain-text 404, as if no endpoint existed.
  EXPECT_EQ(denied.status, 404);
  EXPECT_EQ(denied.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(denied.body, "Not Found\n");

  // The first call passes as an envelope; the immediate second one is refused in plain text.
  EXPECT_EQ(envelope(fetch("/rate")).at("code"), dyn::Value::OfInt64(200));
  const Response limited = fetch("/rate");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "Too Many Requests\n");
}

TEST_F(Pipeline, SubtreeRegistrationServesBothForms) {
  EXPECT_EQ(envelope(fetch("/sub")).at("data"), dyn::Value("/sub"));
  EXPECT_EQ(envelope(fetch("/sub/a/b")).at("data"), dyn::Value("/sub/a/b"));
  // Registered lists the bare and the slash-ended forms of the subtree, and also api/version,
  // which was given without a leading slash.
  const auto registered = zub::Registered();
  EXPECT_TRUE(registered.contains("/sub"));
  EXPECT_TRUE(registered.contains("/sub/"));
  EXPECT_TRUE(registered.contains("/api/version"));
}

TEST(Declarations, DuplicateParameterIsRefused) {
  try {
    // Parameter names are trimmed and lowercased (see Key), so " ID " clashes with "id" and the
    // declaration throws.
    handler::GET()->WithParams(param::New<param::Int64>("id"), param::New<std::string>(" ID "));
    FAIL() << "duplicate accepted";
  } catch (const dyn::Error& e) {
    EXPECT_EQ(e.Message(), "duplicated param: id");
  }
}

TEST(Declarations, EndpointPatterns) {
  struct Case {
    std::string given, endpoint;
    std::vector<std::string> pathArgs;
  };
  // A leading slash is added and an empty path becomes "/". Path arguments are the brace names in
  // order, with any "..." suffix dropped.
  const Case cases[] = {
      {"api/builds/{id}", "/api/builds/{id}", {"id"}},
      {"/api/repos/{repo}/branches/{branch...}",
       "/api/repos/{repo}/branches/{branch...}",
       {"repo", "branch"}},
      {"/api", "/api", {}},
      {"", "/", {}},
  };
  for (const auto& c : cases) {
    auto ep = api::New(c.given);
    EXPECT_EQ(ep->Endpoint(), c.endpoint);
    EXPECT_EQ(ep->PathArgs(), c.pathArgs);
  }
  // A second handler for the same method replaces the first, so one handler is left, carrying the
  // help "two".
  auto ep = api::New("/x")->WithHandlers(handler::GET()->WithHelp("one"), handler::GET()->WithHelp("two"));
  ASSERT_EQ(ep->Handlers().size(), 1u);
  EXPECT_EQ(ep->Handlers().at("GET")->HelpTemplate(), "two");
  net::Router router;
  zub::Register(ep, router);
  // Registering the same path again on the same router throws net::Failure.
  EXPECT_THROW(zub::Register(api::New("/x"), router), net::Failure);
}

}  // namespace
