// The client's language over real loopback HTTP: the choice from
// "Accept-Language", "Content-Language", translated refusals and failure
// replies, handler texts left alone, and hostile headers.
#include <gtest/gtest.h>

#include "served.h"
#include "tov/tov.h"
#include "zub/internal/jsonread.h"

namespace {

using namespace zub;
using namespace zubtest;

void registerEndpoints(net::Router& router) {
  zub::Register(
      api::New("/lang/need")
          ->WithHandlers(
              handler::GET()->WithParams(param::New<std::string>("repo")->IsRequired())->WithActions(Ok)),
      router);
  // A rule without description: the refusal is the failure text itself.
  zub::Register(api::New("/lang/count")
                    ->WithHandlers(handler::GET()
                                       ->WithParams(param::New<param::Int>("n")->WithCheckers(
                                           param::ValueBetween<param::Int>(1, 999).WithHelp("")))
                                       ->WithActions(Ok)),
                router);
  zub::Register(
      api::New("/lang/fail")
          ->WithHandlers(handler::GET()->WithActions(
              [](Args&, net::ResponseWriter&, net::Request&) -> Result { throw tov::New("boom"); })),
      router);
  zub::Register(api::New("/lang/handler")
                    ->WithHandlers(
                        handler::GET()->WithActions([](Args&, net::ResponseWriter&, net::Request&) -> Result {
                          return zub::Reply(404).WithHelp("任务不存在");
                        })),
                router);
}

class Language : public ServedSuite {
 protected:
  static void SetUpTestSuite() {
    zub::LoadLanguage("zh");
    // A service's own texts: Chinese, with English for the clients that ask for it.
    zub::LoadLanguage("en", {{"任务不存在", "no such task"}});
    zub::WithPanicLogger([](const std::string&, const std::vector<std::string>&) {});
    Serve(registerEndpoints);
  }
  static void TearDownTestSuite() {
    ServedSuite::TearDownTestSuite();
    zub::WithPanicLogger(nullptr);
    // The matcher back to the registered languages alone, as the other suites expect.
    internal::RegisterMessages("zh-Hans", internal::ChineseMessages());
  }

  static Response get(const std::string& target, const std::string& acceptLanguage) {
    testsupport::Request req = testsupport::NewRequest("GET", target);
    if (!acceptLanguage.empty()) req.headers.emplace_back("Accept-Language", acceptLanguage);
    return Fetch(Port(), req);
  }
  static std::string mesg(const Response& resp) {
    const auto doc = internal::ParseJSON(resp.body).As<dyn::Map>();
    const auto it = doc.find("mesg");
    return it == doc.end() ? std::string() : it->second.As<std::string>();
  }
};

// The framework's message (a missing argument) and a handler's own text
// (with an English form loaded) for each header: the handler's text is
// English only for a client whose list matched English.
TEST_F(Language, ChoiceFromAcceptLanguage) {
  const std::string english = "missing required argument 'repo'";
  const std::string chinese = "缺少必须参数'repo'";
  const std::string handlerChinese = "任务不存在", handlerEnglish = "no such task";
  std::string oversized = "en-US,en;q=0.9";
  while (oversized.size() < 4096) oversized += ",en-GB;q=0.8";
  struct Case {
    std::string header, language, message, handlerMessage;
  } cases[] = {
      {"", "en", english, handlerChinese},
      {"zh-CN,zh;q=0.9", "zh-Hans-u-rg-cnzzzz", chinese, handlerChinese},
      {"zh", "zh-Hans", chinese, handlerChinese},
      {"zh-Hans", "zh-Hans", chinese, handlerChinese},
      {"fr", "en", english, handlerChinese},
      {"fr, zh;q=0.5", "zh-Hans", chinese, handlerChinese},
      {"zh-CN;q=0.1, de;q=0.9", "zh-Hans-u-rg-cnzzzz", chinese, handlerChinese},
      // English wins when the client ranks it first.
      {"en-US,en;q=0.9,zh-CN;q=0.8", "en", english, handlerEnglish},
      {"en", "en", english, handlerEnglish},
      {"fr, en;q=0.5", "en", english, handlerEnglish},
      {"zh-CN;q=0.5, en-GB", "en", english, handlerEnglish},
      {"zh-CN,en;q=0.9", "zh-Hans-u-rg-cnzzzz", chinese, handlerChinese},
      // The client's extensions travel with the answer.
      {"zh-CN-u-nu-hanidec", "zh-Hans-u-nu-hanidec-rg-cnzzzz", chinese, handlerChinese},
      {"zh;q=0, fr", "en", english, handlerChinese},
      {"*", "en", english, handlerChinese},
      // Malformed or oversized lists, unknown and private-use tags: the
      // default language, which is no choice of English.
      {"zh-CN;q=abc", "en", english, handlerChinese},
      {"!!!", "en", english, handlerChinese},
      {"zh;q=1.5", "en", english, handlerChinese},
      {"x-private", "en", english, handlerChinese},
      {"qaa", "en", english, handlerChinese},
      {oversized, "en", english, handlerChinese},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.substr(0, 40));
    const Response resp = get("/lang/need", c.header);
    EXPECT_EQ(resp.Header("Content-Language"), c.language);
    EXPECT_EQ(mesg(resp), c.message);
    const Response handled = get("/lang/handler", c.header);
    EXPECT_EQ(handled.Header("Content-Language"), c.language);
    EXPECT_EQ(mesg(handled), c.handlerMessage);
  }
}

TEST_F(Language, NumbersAreGroupedInEveryLanguage) {
  EXPECT_EQ(mesg(get("/lang/count?n=1000", "")), "value (1,000) greater than max (999) (arg: n)");
  EXPECT_EQ(mesg(get("/lang/count?n=1000", "zh-CN")), "参数'n'的值（1,000）太大，不能超过999");
  EXPECT_EQ(mesg(get("/lang/count?n=0", "zh-CN")), "参数'n'的值（0）太小，至少应为1");
}

TEST_F(Language, FailureReplyPerLanguage) {
  EXPECT_EQ(mesg(get("/lang/fail", "zh-CN,zh;q=0.9")), "请求因技术问题失败。请稍后再试或联系支持。");
  EXPECT_EQ(mesg(get("/lang/fail", "")),
            "Request failed due to a technical issue. Please retry later or contact support.");
}

TEST_F(Language, HostileHeadersGetTheDefault) {
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "zh-CN;q=0.5,";
  // Short, but more entries than a list may have.
  std::string manyShort;
  for (int i = 0; i < 60; ++i) manyShort += "zh,";
  struct Case {
    std::string header;
    int status;
    std::string language;
  } cases[] = {
      {std::string(60 * 1024, 'a'), 200, "en"},
      // A header line past 64 KiB is refused by the server before any
      // language is chosen.
      {std::string(100 * 1024, 'a'), 431, ""},
      {many, 200, "en"},
      {std::string(2000, ','), 200, "en"},
      {"zh-CN;q=0.5;q=0.4", 200, "en"},
      {"\xff\xfe", 200, "en"},
      {manyShort, 200, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.substr(0, 40));
    testsupport::Client client(Port());
    try {
      client.Send("GET /lang/need HTTP/1.1\r\nHost: test\r\nAccept-Language: " + c.header + "\r\n\r\n");
    } catch (const std::exception&) {
      // The server may refuse and close while a huge header is still being sent.
    }
    Response resp;
    try {
      resp = client.Read();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.Header("Content-Language"), c.language);
  }
}

TEST(Localizer, FallsBackToParentTagsAndFormatsUnknownKeys) {
  zub::LoadLanguage("zh");
  struct Case {
    std::string tag, key;
    std::vector<dyn::Value> args;
    std::string want;
  } cases[] = {
      {"zh-Hans-u-rg-cnzzzz", "missing required argument '%s'", {"repo"}, "缺少必须参数'repo'"},
      {"zh-Hans-CN", "consists of digits 0-9", {}, "仅包含数字"},
      {"zh-Hans", "value between %[1]v~%[2]v", {1, 200}, "值必须在1~200之间"},
      {"zh-Hans", "not a catalogue key %d", {12345}, "not a catalogue key 12,345"},
      // Rows whose translation uses %d where the key uses %v show the
      // formatter's marks for text values.
      {"zh-Hans",
       "value (%[2]v) less than min (%[3]v) (arg: %[1]s)",
       {"s", "a", "b"},
       "参数's'的值（%!d(string=a)）太小，至少应为%!d(string=b)"},
      {"en", "missing required argument '%s'", {"repo"}, "missing required argument 'repo'"},
      {"not a tag!", "missing required argument '%s'", {"repo"}, "missing required argument 'repo'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag + " " + c.key);
    EXPECT_EQ(internal::NewLocalizer(c.tag)->Sprintf(c.key, c.args), c.want);
  }
  EXPECT_EQ(internal::NewLocalizer("zh-Hans")->Format("missing required argument '%s'",
                                                      std::vector<dyn::Value>{"x"}),
            "missing required argument 'x'");
  EXPECT_EQ(internal::NewLocalizer("not a tag!")->Tag(), "en");
  // One printer per language, shared by the requests that use it.
  EXPECT_EQ(internal::NewLocalizer("zh-Hans"), internal::NewLocalizer("zh-Hans"));
}

TEST(Catalogue, BuiltInChineseRows) {
  const auto& zh = internal::ChineseMessages();
  EXPECT_EQ(zh.size(), 42u);
  EXPECT_EQ(zh.at("invalid content-type '%s'"), "不允许内容类型为'%s'");
  EXPECT_EQ(zh.at("consists of hexadecimal digits 0-9 and A-F"), "仅包含16进制数字（0-9,A-F）");
  EXPECT_EQ(zh.at("Mock data. Backend not implemented"), "这是模拟数据，后端接口未实现");
  EXPECT_EQ(zh.at("value (%[2]v) not greater than min (%[3]v) (arg: %[1]s)"),
            "参数'%[1]s'的值（%[2]d）应该大于%[3]d");
}

TEST(Catalogue, LoadingLanguages) {
  // zh matches the registered zh-Hans closely: zh-Hans is loaded and stays
  // the only supported language.
  EXPECT_EQ(zub::LoadLanguage("zh"), "zh-Hans");
  EXPECT_EQ(internal::SupportedLanguages(), std::vector<std::string>{"zh-Hans"});
  // Further messages override registered ones.
  EXPECT_EQ(zub::LoadLanguage("zh-CN", {{"missing required argument '%s'", "缺参数%s"}}), "zh-Hans");
  EXPECT_EQ(internal::NewLocalizer("zh-Hans")->Sprintf("missing required argument '%s'",
                                                       std::vector<dyn::Value>{"a"}),
            "缺参数a");
  // A language without a match becomes the matcher's first language.
  EXPECT_EQ(zub::LoadLanguage("de", {{"missing required argument '%s'", "Argument '%s' fehlt"}}), "de");
  EXPECT_EQ((internal::SupportedLanguages()), (std::vector<std::string>{"de", "zh-Hans"}));
  EXPECT_EQ(internal::MatchAcceptLanguage("de-AT").tag, "de-u-rg-atzzzz");
  EXPECT_EQ(internal::NewLocalizer("de-u-rg-atzzzz")
                ->Sprintf("missing required argument '%s'", std::vector<dyn::Value>{"a"}),
            "Argument 'a' fehlt");
  EXPECT_THROW(zub::LoadLanguage("not a tag!"), dyn::Error);

  // Registration rebuilds the matcher from the registry alone and keeps the
  // loaded catalogue.
  internal::RegisterMessages("zh-Hans", internal::ChineseMessages());
  EXPECT_EQ(internal::SupportedLanguages(), std::vector<std::string>{"zh-Hans"});
  EXPECT_EQ(zub::LoadLanguage("zh"), "zh-Hans");
  EXPECT_EQ(internal::NewLocalizer("zh-Hans")->Sprintf("missing required argument '%s'",
                                                       std::vector<dyn::Value>{"a"}),
            "缺少必须参数'a'");
}

TEST(Catalogue, Confidence) {
  struct Case {
    std::string header;
    internal::Confidence want;
  } cases[] = {
      {"zh-Hans", internal::Confidence::Exact},
      {"zh-CN,zh;q=0.9", internal::Confidence::High},
      {"zh", internal::Confidence::High},
      {"fr", internal::Confidence::No},
      {"", internal::Confidence::No},
      // Wu Chinese, and Chinese in Latin letters: Simplified Chinese is the
      // nearest, but another language or script.
      {"wuu", internal::Confidence::Low},
      {"zh-Latn", internal::Confidence::Low},
  };
  for (const auto& c : cases)
    EXPECT_EQ(internal::MatchAcceptLanguage(c.header).confidence, c.want) << c.header;
}

}  // namespace
