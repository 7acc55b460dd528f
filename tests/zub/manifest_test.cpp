// The API listing over real loopback HTTP: entries and their order, filters
// and refusals, translated rule texts, gzip, and mock answers.
#include <gtest/gtest.h>

#include "gunzip.h"
#include "served.h"
#include "zub/internal/jsonread.h"
#include "zub/internal/utils.h"

namespace {

using namespace zub;
using namespace zubtest;

// Registers the endpoints the listing is checked against: two handlers on "/api/builds", a path
// parameter, a rest-of-path wildcard, a hidden handler, a tagged handler without actions, three
// handlers that only declare replies, and the listing itself.
void registerEndpoints(net::Router& router) {
  // Builds a new "id" parameter on each call, one for each handler of "/api/builds/{id}"; for a
  // Chinese client its rule, greater than 0, is listed as "值必须大于0".
  auto id = [] {
    return param::New<param::Int64>("id")->WithCheckers(param::ValueGreaterThan<param::Int64>(0));
  };
  // "Memo" is declared with a capital but listed as "memo"; "limit" has a default of 20, which the
  // listing shows as the text "20"; "status" has no default and so no "default" member.
  zub::Register(
      api::New("/api/builds")
          ->WithHandlers(handler::POST()
                             ->WithHelp("创建编译任务")
                             ->WithParams(param::New<std::string>("repo")->IsRequired()->WithHelp("仓库名"),
                                          param::New<std::string>("Memo")->WithHelp("备注"))
                             ->WithActions(Ok),
                         handler::GET()
                             ->WithHelp("编译任务列表")
                             ->WithParams(param::New<param::Int64>("limit")->WithDefault(20)->WithCheckers(
                                              param::ValueBetween<param::Int64>(1, 200)),
                                          param::New<std::string>("status")->WithCheckers(
                                              param::ValueIsOneOf<std::string>("queued", "running")))
                             ->WithActions(Ok)),
      router);
  // DELETE has no help text; in the expected listing it comes before GET for this pattern.
  zub::Register(
      api::New("/api/builds/{id}")
          ->WithHandlers(handler::GET()->WithHelp("编译任务详情")->WithParams(id())->WithActions(Ok),
                         handler::DELETE()->WithParams(id())->WithActions(Ok)),
      router);
  zub::Register(
      api::New("/api/repos")->WithHandlers(handler::GET()->WithHelp("获取仓库列表")->WithActions(Ok)),
      router);
  // The blank line and indented lines in this help become two listed paragraphs, "first paragraph"
  // and "second, indented\non two lines"; {branch...} is listed as optional while {repo} is
  // required.
  zub::Register(
      api::New("/api/repos/{repo}/branches/{branch...}")
          ->WithHandlers(handler::GET()
                             ->WithHelp("first paragraph\n\n  second, indented\n  on two lines\n")
                             ->WithParams(param::New<std::string>("repo"), param::New<std::string>("branch"))
                             ->WithActions(Ok)),
      router);
  // Hide keeps this handler out of the listing; "/api/hidden" is absent from every expected entry
  // list.
  zub::Register(api::New("/api/hidden")->WithHandlers(handler::GET()->Hide()->WithActions(Ok)), router);
  // With no actions this handler answers 501 "Not Implemented"; its two tag groups are what the
  // "tags=" filter matches and what "tagsonly=true" returns.
  zub::Register(
      api::New("/api/tagged")
          ->WithHandlers(handler::GET()->WithTags("area", {"build", "ci"})->WithTags("stage", {"beta"})),
      router);
  // Reply-only handlers answer with their first declared sample plus a mock notice: GET gives the
  // 404, not the 200 with data. The DELETE sample text is a catalogue key, so it is translated
  // before the notice is added.
  zub::Register(api::New("/api/mock")
                    ->WithHandlers(
                        handler::GET()->WithReplySpec(
                            zub::Reply(404).WithHelp("later sample"),
                            zub::Reply(200).WithHelp("Sample answer").WithData(dyn::Map{{"a", 1}})),
                        handler::POST()->WithReplySpec(zub::Reply(201)),
                        handler::DELETE()->WithReplySpec(zub::Reply(200).WithHelp("consists of digits 0-9"))),
                router);
  // The listing is registered last under "api" and lists itself as "GET /api".
  zub::Register(api::ListAPIs("api", nullptr), router);
}

// Chinese is loaded and the endpoints are served once for the whole suite; the helpers parse the
// JSON envelope of each answer.
class Manifest : public ServedSuite {
 protected:
  static void SetUpTestSuite() {
    zub::LoadLanguage("zh");
    Serve(registerEndpoints);
  }

  static Response get(const std::string& target,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Fetch(Port(), testsupport::NewRequest("GET", target, std::move(headers)));
  }
  static dyn::Map envelope(const Response& resp) { return internal::ParseJSON(resp.body).As<dyn::Map>(); }
  static std::int64_t code(const Response& resp) { return internal::Num(envelope(resp).at("code"), nullptr); }
  // A missing "mesg" reads as an empty string, which the filter cases expect for answers that
  // carry no message.
  static std::string mesg(const Response& resp) {
    const auto doc = envelope(resp);
    return doc.contains("mesg") ? doc.at("mesg").As<std::string>() : "";
  }
  // "METHOD endpoint" of every entry, in the order listed.
  static std::vector<std::string> entries(const Response& resp) {
    std::vector<std::string> out;
    const dyn::Map doc = envelope(resp);
    for (const auto& e : doc.at("data").As<dyn::List>()) {
      const auto& m = e.As<dyn::Map>();
      out.push_back(m.at("method").As<std::string>() + " " + m.at("endpoint").As<std::string>());
    }
    return out;
  }
  // When no entry matches, this records a non-fatal failure and returns an empty map instead of
  // stopping the test.
  static dyn::Map entry(const Response& resp, const std::string& methodAndEndpoint) {
    const dyn::Map doc = envelope(resp);
    for (const auto& e : doc.at("data").As<dyn::List>()) {
      const auto& m = e.As<dyn::Map>();
      if (m.at("method").As<std::string>() + " " + m.at("endpoint").As<std::string>() == methodAndEndpoint)
        return m;
    }
    ADD_FAILURE() << "no entry " << methodAndEndpoint;
    return {};
  }
};

// The listing is fetched without filters, language or compression, so its texts are English and
// the body is plain JSON.
TEST_F(Manifest, ListsEveryEndpointInOrder) {
  const Response resp = get("/api");
  ASSERT_EQ(code(resp), 200);
  // Eleven entries, sorted by endpoint and then by method name (DELETE, GET, POST); the hidden
  // handler is absent and the listing itself comes first.
  EXPECT_EQ(entries(resp), (std::vector<std::string>{
                               "GET /api",
                               "GET /api/builds",
                               "POST /api/builds",
                               "DELETE /api/builds/{id}",
                               "GET /api/builds/{id}",
                               "DELETE /api/mock",
                               "GET /api/mock",
                               "POST /api/mock",
                               "GET /api/repos",
                               "GET /api/repos/{repo}/branches/{branch...}",
                               "GET /api/tagged",
                           }));

  // Members in their fixed order, absent ones left out.
  const std::string& body = resp.body;
  // These checks search the raw body because member order shows only in the text. They rely on the
  // `": "` spacing of the output, and each search starts from the given offset.
  const auto at = [&](const std::string& text, std::size_t from) { return body.find(text, from); };
  // The second entry of the pattern is its GET handler.
  const std::size_t start =
      at("\"endpoint\": \"/api/builds/{id}\"", at("\"endpoint\": \"/api/builds/{id}\"", 0) + 1);
  // start is the second occurrence of the "/api/builds/{id}" endpoint, because DELETE is listed
  // before GET; npos here would make every comparison below meaningless.
  ASSERT_NE(start, std::string::npos);
  // Each EXPECT_LT checks that one member precedes the next: method, help, params, and inside the
  // parameter its name, type, rules and required.
  EXPECT_LT(start, at("\"method\": \"GET\"", start));
  EXPECT_LT(at("\"method\": \"GET\"", start), at("\"help\": [", start));
  EXPECT_LT(at("\"help\": [", start), at("\"params\": [", start));
  EXPECT_LT(at("\"name\": \"id\"", start), at("\"type\": \"int64\"", start));
  EXPECT_LT(at("\"type\": \"int64\"", start), at("\"rules\": [", start));
  EXPECT_LT(at("\"rules\": [", start), at("\"required\": true", start));
  // The first "tags" object in the body precedes the "/api/tagged" endpoint member, so an entry
  // writes its tags ahead of its endpoint.
  const std::size_t tagged = at("\"tags\": {", 0);
  EXPECT_LT(tagged, at("\"endpoint\": \"/api/tagged\"", 0));

  // The id of "/api/builds/{id}" is required; a rest-of-path wildcard is not.
  const auto params = [&](const std::string& e) { return entry(resp, e).at("params").As<dyn::List>(); };
  // A braced path parameter is listed as required even though "id" never called IsRequired.
  EXPECT_EQ(params("GET /api/builds/{id}")[0].As<dyn::Map>().at("required"), dyn::Value(true));
  const auto branchParams = params("GET /api/repos/{repo}/branches/{branch...}");
  // Parameters are sorted by name, so "branch" comes before the declared-first "repo"; the
  // wildcard is optional and the plain segment required.
  EXPECT_EQ(branchParams[0].As<dyn::Map>().at("name"), dyn::Value("branch"));
  EXPECT_EQ(branchParams[0].As<dyn::Map>().at("required"), dyn::Value(false));
  EXPECT_EQ(branchParams[1].As<dyn::Map>().at("required"), dyn::Value(true));
  // Parameters by lower-case name, defaults as text.
  const auto listParams = params("GET /api/builds");
  // The default 20 is reported as the string "20"; "status" has no default and so no "default"
  // member at all.
  EXPECT_EQ(listParams[0].As<dyn::Map>().at("default"), dyn::Value("20"));
  EXPECT_FALSE(listParams[1].As<dyn::Map>().contains("default"));
  // Lower-cased, "memo" sorts before "repo" and becomes parameter 0.
  EXPECT_EQ(params("POST /api/builds")[0].As<dyn::Map>().at("name"), dyn::Value("memo"));

  EXPECT_EQ(entry(resp, "GET /api/repos/{repo}/branches/{branch...}").at("help"),
            dyn::Value(dyn::List{"first paragraph", "second, indented\non two lines"}));
  // A handler without parameters or declared replies has no "params" or "output" member, rather
  // than empty lists.
  EXPECT_FALSE(entry(resp, "GET /api/repos").contains("params"));
  EXPECT_FALSE(entry(resp, "GET /api/repos").contains("output"));
  // Samples by code; the listing describes itself with its own sample.
  const auto mockOutput = entry(resp, "GET /api/mock").at("output").As<dyn::List>();
  ASSERT_EQ(mockOutput.size(), 2u);
  EXPECT_EQ(mockOutput[0].As<dyn::Map>().at("spec").As<dyn::Map>().at("mesg"), dyn::Value("Sample answer"));
  EXPECT_EQ(mockOutput[0].As<dyn::Map>().at("mime"), dyn::Value("application/json"));
  // The listing's own entry has an English help text and a sample whose data shows the placeholder
  // endpoint "/api/endpoint".
  const auto self = entry(resp, "GET /api");
  EXPECT_EQ(self.at("help"), dyn::Value(dyn::List{"List of available APIs"}));
  const auto sample = self.at("output").As<dyn::List>()[0].As<dyn::Map>().at("spec").As<dyn::Map>();
  EXPECT_EQ(sample.at("mesg"), dyn::Value("List of APIs"));
  EXPECT_EQ(sample.at("data").As<dyn::List>()[0].As<dyn::Map>().at("endpoint"), dyn::Value("/api/endpoint"));
}

// Endpoint filters match by prefix, so "/api/re" finds both repos entries. method is
// case-insensitive and limited to GET/POST/DELETE. A tag is "group:value", trimmed and
// case-folded, with commas separating alternatives; a bare value without a colon matches nothing.
TEST_F(Manifest, FiltersAndRefusals) {
  struct Case {
    std::string query;
    int code;
    std::vector<std::string> entries;
    std::string mesg;
  } cases[] = {
      {"endpoint=/api/repos", 200, {"GET /api/repos"}, ""},
      {"endpoint=/api/re", 200, {"GET /api/repos", "GET /api/repos/{repo}/branches/{branch...}"}, ""},
      {"endpoint=/api/builds/{id}&method=delete", 200, {"DELETE /api/builds/{id}"}, ""},
      {"endpoint=/api/b&method=GET", 200, {"GET /api/builds", "GET /api/builds/{id}"}, ""},
      {"endpoint=/api/b&method=get", 200, {"GET /api/builds", "GET /api/builds/{id}"}, ""},
      {"endpoint=/nothing", 404, {}, "No matching endpoint"},
      {"endpoint=api", 400, {}, "Must start with `/`"},
      {"method=PUT", 400, {}, "GET/POST/DELETE (case-insensitive)"},
      {"tags=area:build", 200, {"GET /api/tagged"}, ""},
      {"tags=%20AREA%20:%20ci%20,nothing", 200, {"GET /api/tagged"}, ""},
      {"tags=stage:beta&endpoint=/api/t", 200, {"GET /api/tagged"}, ""},
      {"tags=build", 404, {}, "No matching endpoint"},
      {"tags=area:&endpoint=/api/r",
       200,
       {"GET /api/repos", "GET /api/repos/{repo}/branches/{branch...}"},
       ""},
      {"tags=area:&endpoint=/api/t", 404, {}, "No matching endpoint"},
  };
  // "area:" with an empty value keeps entries without an "area" tag: the repos entries pass, while
  // "/api/tagged" is refused with 404.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Response resp = get("/api?" + c.query);
    EXPECT_EQ(code(resp), c.code);
    EXPECT_EQ(mesg(resp), c.mesg);
    // Entries are compared only for successful answers; refused ones are checked by code and
    // message alone.
    if (c.code == 200) {
      EXPECT_EQ(entries(resp), c.entries);
    }
  }

  // With tagsonly=true the endpoint and tags filters are ignored, and the data is one map from tag
  // group to values; here only "/api/tagged" has tags.
  const Response tags = get("/api?tagsonly=true&endpoint=/ignored&tags=nothing");
  EXPECT_EQ(code(tags), 200);
  EXPECT_EQ(envelope(tags).at("data"),
            dyn::Value(dyn::List{dyn::Map{
                {"tags", dyn::Map{{"area", dyn::List{"build", "ci"}}, {"stage", dyn::List{"beta"}}}}}}));
}

// Rule texts come back as lists of lists of strings in the client's language, while handler help
// texts stay as written.
TEST_F(Manifest, TextsInTheClientsLanguage) {
  const auto ruleOf = [](const dyn::Map& e, std::size_t param) {
    return e.at("params").As<dyn::List>()[param].As<dyn::Map>().at("rules");
  };
  // Without Accept-Language the rules are English: the range reads "value between 1~200" and the
  // choice quotes its values.
  const Response english = get("/api?endpoint=/api/builds&method=GET");
  EXPECT_EQ(ruleOf(entry(english, "GET /api/builds"), 0),
            dyn::Value(dyn::List{dyn::List{"value between 1~200"}}));
  EXPECT_EQ(ruleOf(entry(english, "GET /api/builds"), 1),
            dyn::Value(dyn::List{dyn::List{"one of: 'queued', 'running'"}}));

  // "zh-CN" selects zh-Hans with the region kept as "-u-rg-cnzzzz", and the same rules come back
  // in Chinese.
  const Response chinese = get("/api?endpoint=/api/b", {{"Accept-Language", "zh-CN,zh;q=0.9"}});
  EXPECT_EQ(chinese.Header("Content-Language"), "zh-Hans-u-rg-cnzzzz");
  EXPECT_EQ(ruleOf(entry(chinese, "GET /api/builds"), 0),
            dyn::Value(dyn::List{dyn::List{"值必须在1~200之间"}}));
  EXPECT_EQ(ruleOf(entry(chinese, "GET /api/builds"), 1),
            dyn::Value(dyn::List{dyn::List{"下列值之一：'queued', 'running'"}}));
  EXPECT_EQ(entry(chinese, "GET /api/builds").at("help"), dyn::Value(dyn::List{"编译任务列表"}));
  EXPECT_EQ(entry(chinese, "GET /api/builds/{id}").at("params").As<dyn::List>()[0].As<dyn::Map>().at("rules"),
            dyn::Value(dyn::List{dyn::List{"值必须大于0"}}));
  // Refusals of the listing's own parameters follow the language too.
  const Response refused = get("/api?method=PUT", {{"Accept-Language", "zh"}});
  // For a refused listing parameter, "mesg" keeps the checker's help text as written, while "data"
  // holds the translated refusal naming the value PUT.
  EXPECT_EQ(mesg(refused), "GET/POST/DELETE (case-insensitive)");
  EXPECT_EQ(internal::ParseJSON(refused.body).As<dyn::Map>().at("data"),
            dyn::Value("参数'method'的值（PUT）不在允许列表中（不区分大小写）"));
}

// The compressed answer has no Content-Length, decompresses to exactly the plain body and must be
// smaller than it.
TEST_F(Manifest, CompressedWhenAccepted) {
  const Response plain = get("/api");
  const Response gz = get("/api", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_FALSE(gz.Has("Content-Length"));
  EXPECT_EQ(testsupport::Gunzip(gz.body), plain.body);
  EXPECT_LT(gz.body.size(), plain.body.size());
}

// Each reply-only handler is called with and without Chinese, and the code and message of its
// first declared sample are checked.
TEST_F(Manifest, MockAnswers) {
  struct Case {
    std::string method, language;
    std::int64_t code;
    std::string mesg;
  } cases[] = {
      // The first sample reply as the handlers declared them.
      {"GET", "", 404, "later sample (Mock data. Backend not implemented)"},
      {"GET", "zh-CN", 404, "later sample (Mock data. Backend not implemented)"},
      // The notice alone is translated.
      {"POST", "", 201, "Mock data. Backend not implemented"},
      {"POST", "zh-CN", 201, "这是模拟数据，后端接口未实现"},
      // A sample message that is a catalogue key is translated before the
      // notice is added.
      {"DELETE", "zh-CN", 200, "仅包含数字 (Mock data. Backend not implemented)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.language);
    Request req = testsupport::NewRequest(c.method, "/api/mock");
    if (!c.language.empty()) req.headers.emplace_back("Accept-Language", c.language);
    const Response resp = Fetch(Port(), req);
    EXPECT_EQ(code(resp), c.code);
    EXPECT_EQ(mesg(resp), c.mesg);
  }
  // Without a sample the 501 reaches the client unchanged.
  const Response tagged = get("/api/tagged");
  // With no actions and no sample, the handler's 501 arrives with the standard reason phrase as
  // its message.
  EXPECT_EQ(code(tagged), 501);
  EXPECT_EQ(mesg(tagged), "Not Implemented");
}

// Blank lines split paragraphs, and leading and trailing blank lines are dropped. CRLF is accepted
// and trailing spaces are trimmed. Leading indentation is removed as the rows show, with "    y"
// keeping two spaces relative to "  x".
TEST(Segment, Paragraphs) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"one line", {"one line"}},
      {"a\r\n\r\n  b\r\n  c  \n", {"a", "b\nc"}},
      {"\n\n  x\n    y\n z\n\n\n", {"x\n  y\n z"}},
      {"\tt1\n\tt2\n\n\n\nlast", {"t1\nt2", "last"}},
  };
  // Empty text yields no paragraphs at all, not one empty paragraph.
  for (const auto& c : cases) EXPECT_EQ(internal::Segment(c.text), c.want) << c.text;
}

}  // namespace
