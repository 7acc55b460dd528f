// Process-wide actions run before argument collection for every endpoint;
// this binary installs one, so it lives apart from the other pipeline tests.
#include <gtest/gtest.h>

#include "net/router.h"
#include "support/http_client.h"
#include "tov/tov.h"
#include "zub/internal/jsonread.h"
#include "zub/zub.h"

namespace {

using zub::arg::Args;
using zub::handler::Result;
using namespace zub;

// Picks its result from the X-Gate header: a Reply, an error or a value of some other type ends
// the request before the handler runs; writing and returning nullptr leaves the gate's own bytes
// as the answer; a fresh container from the pool replaces the one passed on; and returning a lets
// the request go on unchanged.
Result globalGate(Args& a, net::ResponseWriter& w, net::Request& r) {
  const std::string mode = r.Header("X-Gate");
  if (mode == "reply") return zub::Reply(403).WithHelp("gate closed");
  if (mode == "error") return tov::New("gate broken");
  if (mode == "other") return 3.5;
  if (mode == "self") {
    w.Write("gate answered");
    return nullptr;
  }
  if (mode == "next") {
    auto next = zub::arg::Acquire();
    // The new container carries over only the localizer, plus the "gate" entry the handler reads
    // from its context.
    next->WithLocalizer(a.Localizer());
    next->Context()["gate"] = dyn::Value("passed");
    return next;
  }
  return a;
}

TEST(GlobalActions, RunBeforeArgumentsForEveryEndpoint) {
  zub::api::AddGlobalAction(globalGate);
  // Exactly one global action is installed, so no other test in this binary may add one.
  ASSERT_EQ(zub::GlobalActions()->size(), 1u);
  // Installs a logger that discards every report.
  zub::WithPanicLogger([](const std::string&, const std::vector<std::string>&) {});

  auto router = std::make_shared<net::Router>();
  zub::Register(api::New("/g")->WithHandlers(
                    handler::GET()
                        ->WithParams(param::New<std::string>("name")->IsRequired())
                        ->WithActions([](Args& a, net::ResponseWriter&, net::Request&) -> Result {
                          const auto gate = a.Context().find("gate");
                          return zub::Reply(200).WithData(
                              dyn::Map{{"name", zub::arg::Get<std::string>(a, "name")},
                                       {"gate", gate == a.Context().end() ? dyn::Value("") : gate->second}});
                        })),
                *router);
  testsupport::TestServer server(router);

  struct Case {
    std::string gate, target;
    int code;
    std::string mesg, data;
  };
  const std::string failure(internal::failureMessage);
  // Each row gives the gate header, the target, and the expected envelope code, mesg, and data as
  // JSON; an empty string means the field is absent. Rows that fail after the gate, and the
  // "other" row, carry an empty string as data.
  const Case cases[] = {
      {"", "/g?name=a", 200, "", R"({"gate":"","name":"a"})"},
      {"next", "/g?name=b", 200, "", R"({"gate":"passed","name":"b"})"},
      {"", "/g", 400, "missing required argument 'name'", R"("")"},
      {"reply", "/g?name=a", 403, "gate closed", ""},
      {"error", "/g?name=a", 500, "gate broken", ""},
      {"other", "/g?name=a", 500, failure, R"("")"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.gate.empty()) headers.emplace_back("X-Gate", c.gate);
    const auto resp = testsupport::Fetch(
        server.Port(),
        {.method = "GET", .target = c.target, .headers = headers, .body = {}, .contentLength = -1});
    // The HTTP status is 200 in every row; the outcome is in the envelope's code.
    ASSERT_EQ(resp.status, 200) << c.gate;
    const auto body = internal::ParseJSON(resp.body).As<dyn::Map>();
    EXPECT_EQ(body.at("code"), dyn::Value::OfInt64(c.code)) << c.gate;
    const auto mesg = body.find("mesg");
    EXPECT_EQ(mesg == body.end() ? "" : mesg->second.As<std::string>(), c.mesg) << c.gate;
    const auto data = body.find("data");
    EXPECT_EQ(data == body.end() ? "" : dyn::ToJSON(data->second), c.data) << c.gate;
  }
  // The "self" gate answers /g without the required name, because it runs before arguments are
  // checked.
  const auto self = testsupport::Fetch(
      server.Port(),
      {.method = "GET", .target = "/g", .headers = {{"X-Gate", "self"}}, .body = {}, .contentLength = -1});
  EXPECT_EQ(self.body, "gate answered");
}

}  // namespace
