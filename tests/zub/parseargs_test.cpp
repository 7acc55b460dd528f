/*
 * Starts one served router for the suite and sends HTTP requests to endpoints whose echo action
 * returns all collected arguments as JSON data. Each argument is a name mapped to a list of texts.
 * The tests check which request parts supply arguments and which source wins, how JSON, form and
 * multipart bodies are read, and which bodies are refused and with what code. Declared typed
 * parameters are validated before the action runs, and a refusal keeps the action from running.
 * Replies are an envelope whose "code", "mesg" and "data" carry the outcome, apart from the
 * raw-replies endpoint and the server's own 413.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "served.h"
#include "zub/internal/jsonread.h"
#include "zub/param/checker.h"

namespace {

using namespace zub;
using namespace zubtest;
using zub::param::Int;
using zub::param::Int64;

// Counts runs of the typed action so a test can show that refused arguments never reach it.
std::atomic<int> typedRuns{0};

Result echo(Args& a, net::ResponseWriter&, net::Request&) {
  // Returns the collected arguments as data, parsed back from their JSON text.
  return zub::Reply(200).WithData(internal::ParseJSON(a.String()));
}

void registerEndpoints(net::Router& router) {
  zub::Register(api::New("/p/echo")->WithHandlers(handler::New("*")->WithActions(echo)), router);
  zub::Register(
      api::New("/p/repos/{repo}/branches/{branch...}")->WithHandlers(handler::GET()->WithActions(echo)),
      router);
  // WithRawJSON keeps the JSON body out of the arguments, as JSONBodies checks.
  zub::Register(api::New("/p/raw")->WithRawJSON()->WithHandlers(handler::POST()->WithActions(echo)), router);

  auto typed = [](Args& a, net::ResponseWriter&, net::Request&) -> Result {
    ++typedRuns;
    // Each Get names the kind its parameter was declared with.
    return zub::Reply(200).WithData(dyn::Map{{"id", zub::arg::Get<Int64>(a, "id")},
                                             {"count", dyn::Value(zub::arg::Get<Int>(a, "count"))},
                                             {"status", zub::arg::Get<std::string>(a, "status")}});
  };
  // The list is rebuilt so the second endpoint gets its own declaration objects rather than the
  // ones already registered.
  auto params = [] {
    return std::vector<std::shared_ptr<const param::Param>>{
        param::New<Int64>("id")->IsRequired()->WithCheckers(param::ValueGreaterThan<Int64>(0)),
        param::New<Int>("count")->WithDefault(30)->WithCheckers(param::ValueBetween<Int>(1, 2000)),
        param::New<std::string>("status")->WithCheckers(
            param::ValueIsOneOf<std::string>("queued", "running")),
    };
  };
  auto p = params();
  zub::Register(api::New("/p/typed/{id}")
                    ->WithHandlers(handler::GET()->WithParams(p[0], p[1], p[2])->WithActions(typed)),
                router);
  p = params();
  zub::Register(
      api::New("/p/rawtyped/{id}")
          ->WithHandlers(handler::GET()->WithRawReplies()->WithParams(p[0], p[1], p[2])->WithActions(typed)),
      router);
  zub::Register(
      api::New("/p/wrongtype")
          ->WithHandlers(handler::GET()
                             ->WithParams(param::New<Int>("count")->WithDefault(30))
                             ->WithActions([](Args& a, net::ResponseWriter&, net::Request&) -> Result {
                               // Reads as Int64 a parameter declared Int, which
                               // WrongTypeInActionIsAFailure expects to end in code 500.
                               return zub::Reply(200).WithData(zub::arg::Get<Int64>(a, "count"));
                             })),
      router);
}

class ParseArgs : public ServedSuite {
 protected:
  // Serving starts once for the suite, so all endpoints share one server.
  static void SetUpTestSuite() { Serve(registerEndpoints); }

  static Response fetch(Request req) { return Fetch(Port(), req); }
  static dyn::Map envelope(const Response& resp) {
    // Every envelope reply travels as HTTP 200 with the real outcome in "code"; any other status
    // yields an empty map.
    EXPECT_EQ(resp.status, 200) << resp.body;
    if (resp.status != 200) return {};
    return internal::ParseJSON(resp.body).As<dyn::Map>();
  }
  // The arguments the echo action saw: name to compact JSON of its list.
  static std::map<std::string, std::string> echoed(const Request& req) {
    std::map<std::string, std::string> out;
    const auto body = envelope(fetch(req));
    // The code is compared as an int64 value.
    EXPECT_EQ(body.at("code"), dyn::Value::OfInt64(200)) << dyn::ToJSON(dyn::Value(body));
    if (body.at("code") != dyn::Value::OfInt64(200)) return out;
    // Each list is kept as compact JSON so whole lists compare as strings.
    for (const auto& [name, list] : body.at("data").As<dyn::Map>()) out[name] = dyn::ToJSON(list);
    return out;
  }
};

Request post(std::string target, std::string contentType, std::string body) {
  return Request{.method = "POST",
                 .target = std::move(target),
                 .headers = {{"Content-Type", std::move(contentType)}},
                 .body = std::move(body),
                 .contentLength = -1};
}

Request get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Request{.method = "GET",
                 .target = std::move(target),
                 .headers = std::move(headers),
                 .body = {},
                 .contentLength = -1};
}

TEST_F(ParseArgs, SourcesAndPrecedence) {
  struct Case {
    std::string name;
    Request req;
    std::map<std::string, std::string> want;
  };
  const std::string form = "application/x-www-form-urlencoded";
  // Header and query keys are lowered, while cookie names keep their case, so "Repo" and "repo"
  // are different arguments. The cookie a outranks the X-A header. A higher source replaces a
  // lower one's whole list, so page is ["3"], not merged with 2. In the lenient query, the bad
  // escape drops a, and the bare "c" gives "".
  const Case cases[] = {
      {"path beats query",
       get("/p/repos/fw/branches/feature/x?repo=other&Branch=y"),
       {{"repo", R"(["fw"])"}, {"branch", R"(["feature/x"])"}}},
      {"rest wildcard may be empty",
       get("/p/repos/fw/branches/"),
       {{"repo", R"(["fw"])"}, {"branch", R"([""])"}}},
      {"query beats body",
       post("/p/echo?page=3", form, "page=2&Size=10"),
       {{"page", R"(["3"])"}, {"size", R"(["10"])"}}},
      {"body alone", post("/p/echo", form, "page=2&page=4"), {{"page", R"(["2","4"])"}}},
      {"X- headers, cookies keep their case",
       get("/p/echo", {{"X-Repo", "fw"}, {"Cookie", "Repo=c1; a=cookie"}, {"X-A", "header"}}),
       {{"repo", R"(["fw"])"}, {"Repo", R"(["c1"])"}, {"a", R"(["cookie"])"}}},
      {"repeated X- header", get("/p/echo", {{"X-Tag", "a"}, {"X-Tag", "b"}}), {{"tag", R"(["a","b"])"}}},
      {"the bare X- header", get("/p/echo", {{"X-", "v"}}), {{"", R"(["v"])"}}},
      {"lenient query", get("/p/echo?a=%zz&b=1&c"), {{"b", R"(["1"])"}, {"c", R"([""])"}}},
      {"body beats cookie", post("/p/echo", form, "a=body"), {{"a", R"(["body"])"}}},
  };
  for (const auto& c : cases) {
    auto got = echoed(c.req);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(ParseArgs, JSONBodies) {
  struct Case {
    std::string body;
    std::map<std::string, std::string> want;
  };
  // Keys are lowered. Numbers, booleans and nested arrays or objects arrive as their source text,
  // spacing included, and null becomes "". An array spreads into the list. The last duplicate key
  // wins, text after the object is ignored, and an empty, blank or null body gives no arguments.
  const Case cases[] = {
      {R"({"Repo":" x "})", {{"repo", R"([" x "])"}}},
      {R"({"count":5})", {{"count", R"(["5"])"}}},
      {R"({"tags":["a","b"]})", {{"tags", R"(["a","b"])"}}},
      {R"({"tags":[]})", {{"tags", "[]"}}},
      {R"({"x":null})", {{"x", R"([""])"}}},
      {R"({"x":["a",null]})", {{"x", R"(["a",""])"}}},
      {R"({"x":{"a":1}})", {{"x", R"(["{\"a\":1}"])"}}},
      {R"({"x":[1,"a"]})", {{"x", R"(["[1,\"a\"]"])"}}},
      {R"({"x" :  [ 1 , {"b" : [true]} ] , "y":-1.5e3, "z":false})",
       {{"x", R"(["[ 1 , {\"b\" : [true]} ]"])"}, {"y", R"(["-1.5e3"])"}, {"z", R"(["false"])"}}},
      {R"({"x":"\u003c\n"})", {{"x", R"(["\u003c\n"])"}}},
      {R"({"a":"1","a":"2"})", {{"a", R"(["2"])"}}},
      {R"({"a":"1"} trailing garbage is never read)", {{"a", R"(["1"])"}}},
      {"", {}},
      {"  \n", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(echoed(post("/p/echo", "application/json", c.body)), c.want) << c.body;
  }
  // Media type by its essence, any letter case, parameters ignored.
  EXPECT_EQ(echoed(post("/p/echo", "Application/JSON; charset=utf-8", R"({"a":"1"})")),
            (std::map<std::string, std::string>{{"a", R"(["1"])"}}));
  // Bodies of other types, of other methods, and of raw-JSON endpoints are not read.
  EXPECT_TRUE(echoed(post("/p/echo", "text/plain", R"({"a":"1"})")).empty());
  // With the header removed the request has no content type, so the body is not read.
  Request noType = post("/p/echo", "", R"({"a":"1"})");
  noType.headers.clear();
  EXPECT_TRUE(echoed(noType).empty());
  Request getWithBody = post("/p/echo", "application/json", R"({"a":"1"})");
  getWithBody.method = "GET";
  EXPECT_TRUE(echoed(getWithBody).empty());
  Request lowerPost = post("/p/echo", "application/json", R"({"a":"1"})");
  lowerPost.method = "post";
  // The method is matched case-sensitively, so "post" does not count as POST.
  EXPECT_TRUE(echoed(lowerPost).empty());
  EXPECT_TRUE(echoed(post("/p/raw", "application/json", R"({"a":"1"})")).empty());
}

TEST_F(ParseArgs, MultipartFields) {
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"Repo\"\r\n\r\n"
      "fw\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"a.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "\x01\x02\r\n"
      "--XyZ--\r\n";
  // The file part is left out, the field name is lowered and query arguments are added alongside.
  EXPECT_EQ(echoed(post("/p/echo?q=1", "multipart/form-data; boundary=XyZ", body)),
            (std::map<std::string, std::string>{{"repo", R"(["fw"])"}, {"q", R"(["1"])"}}));
}

// {"k0":0,...}: `members` members.
std::string jsonObject(int members) {
  // For example, jsonObject(3) gives {"k0":0,"k1":0,"k2":0}.
  std::string body = "{";
  for (int i = 0; i < members; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return body + "}";
}

// {"a0":[0,0,...],...}: `arrays` members of `elements` elements each.
std::string jsonArrays(int arrays, int elements) {
  // For example, jsonArrays(2, 3) gives {"a0":[0,0,0],"a1":[0,0,0]}.
  std::string array = "[0";
  for (int i = 1; i < elements; ++i) array += ",0";
  std::string body = "{";
  for (int i = 0; i < arrays; ++i) body += (i ? ",\"a" : "\"a") + std::to_string(i) + "\":" + array + "]";
  return body + "}";
}

TEST_F(ParseArgs, JsonBodiesAtTheLimitsAreRead) {
  // The object plus 63 arrays makes 64 levels of nesting.
  const std::string deepest = "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}";
  EXPECT_EQ(echoed(post("/p/echo", "application/json", jsonObject(10'000))).size(), 10'000u);
  EXPECT_EQ(echoed(post("/p/echo", "application/json", jsonArrays(1, 10'000))).size(), 1u);
  // Nine arrays of 10,000 hold 90,000 elements, which stays readable.
  EXPECT_EQ(echoed(post("/p/echo", "application/json", jsonArrays(9, 10'000))).size(), 9u);
  EXPECT_EQ(echoed(post("/p/echo", "application/json", deepest)).size(), 1u);
}

TEST_F(ParseArgs, BodyRefusals) {
  struct Case {
    std::string name;
    Request req;
    int code;
    std::string mesgStart;  // the parser's text begins with this
  };
  // 100,000 levels of nesting, far past the limit.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // A JSON body must be an object; other parse failures give 500 with the parser's "json: " text.
  // The size limits give 413. Eleven arrays of 9,999 elements hold 109,989 values, which is past
  // 100,000 although each array is in bounds.
  const Case cases[] = {
      {"array body", post("/p/echo?q=1", "application/json", "[1,2]"), 500, "json: "},
      {"scalar body", post("/p/echo?q=1", "application/json", "5"), 500, "json: "},
      {"truncated object", post("/p/echo?q=1", "application/json", R"({"a":)"), 500, "json: "},
      {"invalid UTF-8", post("/p/echo?q=1", "application/json", "{\"a\":\"\xff\"}"), 500, "json: "},
      {"deep nesting", post("/p/echo?q=1", "application/json", deep), 413,
       "request body too large: JSON nested deeper than 64 levels"},
      {"wide object", post("/p/echo?q=1", "application/json", jsonObject(10'001)), 413,
       "request body too large: a JSON object with more than 10000 members"},
      {"long array", post("/p/echo?q=1", "application/json", jsonArrays(1, 10'001)), 413,
       "request body too large: a JSON array with more than 10000 elements"},
      {"many values", post("/p/echo?q=1", "application/json", jsonArrays(11, 9'999)), 413,
       "request body too large: more than 100000 JSON values"},
      {"multipart without boundary", post("/p/echo?q=1", "multipart/form-data", "--x--\r\n"), 500, ""},
      {"broken multipart", post("/p/echo?q=1", "multipart/form-data; boundary=b", "garbage"), 500, ""},
      {"bad form escape", post("/p/echo?q=1", "application/x-www-form-urlencoded", "a=%zz"), 500, ""},
      {"bad query of a form post", post("/p/echo?q=%zz", "application/x-www-form-urlencoded", "a=1"), 500,
       ""},
  };
  for (const auto& c : cases) {
    const auto body = envelope(fetch(c.req));
    ASSERT_FALSE(body.empty()) << c.name;
    EXPECT_EQ(body.at("code"), dyn::Value::OfInt64(c.code)) << c.name;
    const std::string mesg = body.at("mesg").As<std::string>();
    EXPECT_FALSE(mesg.empty()) << c.name;
    EXPECT_TRUE(mesg.starts_with(c.mesgStart)) << c.name << ": " << mesg;
    // Each failure names the function, the method and the request target in data.
    const dyn::Map where{{"func", "parseArgs"}, {"method", "POST"}, {"uri", c.req.target}};
    EXPECT_EQ(body.at("data"), dyn::Value(where)) << c.name;
  }
}

TEST_F(ParseArgs, DeclaredParameters) {
  const auto ok = envelope(fetch(get("/p/typed/7?count=0x10")));
  // "0x10" passes the grammar as 16, and status defaults to an empty string; data keys come out
  // sorted.
  EXPECT_EQ(dyn::ToJSON(ok.at("data")), R"({"count":16,"id":7,"status":""})");
  const auto defaulted = envelope(fetch(get("/p/typed/7?extra=1")));
  // An undeclared argument is ignored and count takes its default of 30.
  EXPECT_EQ(dyn::ToJSON(defaulted.at("data")), R"({"count":30,"id":7,"status":""})");

  struct Case {
    std::string target;
    std::string mesg, data;
  };
  // mesg carries the rule's description and data the failure, with digits grouped as in "2,000".
  const Case cases[] = {
      {"/p/typed/0", "value greater than 0", "value (0) not greater than min (0) (arg: id)"},
      {"/p/typed/7?count=3000", "value between 1~2,000",
       "value (3,000) greater than max (2,000) (arg: count)"},
      {"/p/typed/7?status=QUEUED", "one of: 'queued', 'running'",
       "value (QUEUED) is not allowed (arg: status)"},
      {"/p/typed/7?count=abc", "", ""},
  };
  const int runs = typedRuns;
  for (const auto& c : cases) {
    const auto body = envelope(fetch(get(c.target)));
    EXPECT_EQ(body.at("code"), dyn::Value::OfInt64(400)) << c.target;
    // A conversion failure puts the whole invalid-argument text in mesg and leaves data empty.
    if (c.mesg.empty()) {
      EXPECT_TRUE(body.at("mesg").As<std::string>().starts_with("argument 'count' is not valid ("))
          << c.target;
      EXPECT_EQ(body.at("data"), dyn::Value("")) << c.target;
    } else {
      EXPECT_EQ(body.at("mesg"), dyn::Value(c.mesg)) << c.target;
      EXPECT_EQ(body.at("data"), dyn::Value(c.data)) << c.target;
    }
  }
  // No refused request ran the action.
  EXPECT_EQ(typedRuns, runs);

  // With raw replies the status is the HTTP status, the description goes into the X-Zub-Mesg
  // header and the failure is the body.
  const Response raw = fetch(get("/p/rawtyped/7?count=0"));
  EXPECT_EQ(raw.status, 400);
  EXPECT_EQ(raw.Header("X-Zub-Mesg"), "value between 1~2,000");
  EXPECT_EQ(raw.body, "value (0) less than min (1) (arg: count)");
}

TEST_F(ParseArgs, WrongTypeInActionIsAFailure) {
  const auto body = envelope(fetch(get("/p/wrongtype")));
  EXPECT_EQ(body.at("code"), dyn::Value::OfInt64(500));
  EXPECT_EQ(body.at("data"), dyn::Value(""));
}

// Forms with more parts or fields than the form parser takes, and a
// URL-encoded body over its 10 MiB, are refused like bodies over the size
// limit.
TEST_F(ParseArgs, TooManyPartsOrFields) {
  std::string parts;
  // 1001 parts, while 10,001 fields are built below.
  for (int i = 0; i < 1001; ++i) parts += "--b\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
  parts += "--b--\r\n";
  std::string fields = "a=1";
  for (int i = 0; i < 10000; ++i) fields += "&a=1";
  // Two bytes of "a=" plus 10 MiB minus one makes a body one byte over 10 MiB.
  const std::string overTenMiB = "a=" + std::string((10 << 20) - 1, 'v');
  for (const auto& req : {post("/p/echo", "multipart/form-data; boundary=b", parts),
                          post("/p/echo", "application/x-www-form-urlencoded", fields),
                          post("/p/echo", "application/x-www-form-urlencoded", overTenMiB)}) {
    const auto body = envelope(fetch(req));
    // The first header is Content-Type, which names the failing body in the message.
    EXPECT_EQ(body.at("code"), dyn::Value::OfInt64(413)) << req.headers.front().second;
    EXPECT_EQ(body.at("mesg"), dyn::Value("request body too large"));
  }
}

TEST_F(ParseArgs, MaximumBodySize) {
  // The limit is process-wide, so it is set back to 0 right after the requests, before any
  // expectation can stop the test.
  zub::api::SetMaxBodySize(16);
  const std::string big(17, 'a');
  const auto form = envelope(fetch(post("/p/echo", "application/x-www-form-urlencoded", "a=" + big)));
  const auto json = envelope(fetch(post("/p/echo", "application/json", "{\"a\":\"" + big + "\"}")));
  // This body is 15 bytes, just under the 16-byte limit.
  const auto small = echoed(post("/p/echo", "application/json", R"({"a":"0123456"})"));
  const auto multipart = envelope(
      fetch(post("/p/echo", "multipart/form-data; boundary=b",
                 "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + big + "\r\n--b--\r\n")));
  zub::api::SetMaxBodySize(0);
  for (const auto& body : {form, json, multipart}) {
    EXPECT_EQ(body.at("code"), dyn::Value::OfInt64(413));
    EXPECT_EQ(body.at("mesg"), dyn::Value("request body too large"));
  }
  EXPECT_EQ(small.at("a"), R"(["0123456"])");
}

// A chunked body has no length to refuse up front: the server's own body
// limit stops it while the arguments are read, with the same 413 as a
// declared length over the limit.
TEST(ParseArgsLimits, ChunkedBodyOverTheServersLimit) {
  auto router = std::make_shared<net::Router>();
  zub::Register(api::New("/limited/echo")->WithHandlers(handler::New("*")->WithActions(echo)), *router);
  // A separate server with its own body limit, independent of the suite's server.
  net::Limits limits;
  limits.MaxBody = 1000;
  testsupport::TestServer server(router, limits);
  // 0x3e8 is 1000, so two chunks carry 2000 bytes against a 1000-byte limit.
  const std::string chunk = "3e8\r\n" + std::string(1000, 'a') + "\r\n";
  for (const char* type :
       {"application/json", "application/x-www-form-urlencoded", "multipart/form-data; boundary=b"}) {
    testsupport::Client client(server.Port());
    client.Send(std::string("POST /limited/echo HTTP/1.1\r\nHost: a\r\nContent-Type: ") + type +
                "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk + "0\r\n\r\n");
    const Response resp = client.Read();
    EXPECT_EQ(resp.status, 413) << type;
    // The server's plain text reply, not an envelope.
    EXPECT_EQ(resp.body, "Request Entity Too Large\n") << type;
  }
}

}  // namespace
