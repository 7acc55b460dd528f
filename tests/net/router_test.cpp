/*
 * Tests the path router both through a live server and by calling Match directly. Each registered
 * pattern gets an echo handler that writes the matched pattern and its bound wildcard values, so a
 * response body shows which pattern won. Table rows compare the status with either the body or the
 * Location header. Registration tests check that conflicting and malformed patterns throw
 * net::Failure, and that precedence does not depend on the order of registration.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include "testserver.h"

namespace {

using nettest::Client;
using nettest::Get;
using nettest::TestServer;

// Answers with the matched pattern and the values of the wildcards it binds.
std::shared_ptr<net::Handler> echo() {
  // The body starts with the pattern text. A name is appended only when the pattern contains
  // "{name", so pattern "/api/builds/{id}" with target "/api/builds/42" yields "/api/builds/{id}
  // id=42", and a pattern with no wildcard yields just itself.
  return net::MakeHandler([](net::ResponseWriter& w, net::Request& r) {
    std::string body = r.Pattern();
    // Only these five names are looked for, so a pattern using any other wildcard name would echo
    // no values.
    for (const char* name : {"id", "repo", "branch", "name", "rest"}) {
      if (r.Pattern().find(std::string("{") + name) != std::string::npos) {
        body += std::string(" ") + name + "=" + r.PathValue(name);
      }
    }
    w.Write(body);
  });
}

// Every pattern gets its own echo handler. Handle throws net::Failure on a conflicting or
// malformed pattern, so each list passed here must be free of both.
std::shared_ptr<net::Router> routerWith(std::initializer_list<const char*> patterns) {
  auto router = std::make_shared<net::Router>();
  for (const char* p : patterns) router->Handle(p, echo());
  return router;
}

// One routed request: the raw target, the expected status and, depending on that status, the
// expected body or Location value.
struct RouteCase {
  const char* target;
  int status;
  const char* expect;  // the body for 200, the Location for 301
};

class RouterTest : public testing::Test {
 protected:
  // The server is built once for the whole suite and deleted in TearDownTestSuite, so every test
  // in the suite shares these routes.
  static void SetUpTestSuite() {
    server_ = new TestServer(routerWith({
        "/",
        "/api/version",
        "/api/builds",
        "/api/builds/{id}",
        "/api/builds/statuses",
        "/api/builds/{id}/log",
        "/api/repos/{repo}/branches/{branch...}",
        "/static/",
        "/static/logo.png",
        "/files/{name}",
        "/docs/{rest...}",
        "/Case",
    }));
  }
  static void TearDownTestSuite() { delete server_; }
  static TestServer* server_;
};
TestServer* RouterTest::server_ = nullptr;

TEST_F(RouterTest, MostSpecificPatternServesAndWildcardsBind) {
  // Rows show the rules at work. A literal beats a wildcard ("statuses" over {id}). "/api/builds/"
  // and "/api/builds/1/2/3" match no exact pattern and fall to "/". A percent-encoded slash stays
  // inside one segment and is decoded into the value ("a%2Fb" gives name=a/b). The query plays no
  // part in matching. Matching is case-sensitive ("/case" falls to "/").
  const RouteCase cases[] = {
      {"/api/builds/statuses", 200, "/api/builds/statuses"},
      {"/api/builds/42", 200, "/api/builds/{id} id=42"},
      {"/api/builds/42/log", 200, "/api/builds/{id}/log id=42"},
      {"/api/builds", 200, "/api/builds"},
      {"/api/builds/", 200, "/"},
      {"/api/builds/1/2/3", 200, "/"},
      {"/api/repos/fw/branches/feature/x", 200,
       "/api/repos/{repo}/branches/{branch...} repo=fw branch=feature/x"},
      {"/api/repos/fw/branches/", 200, "/api/repos/{repo}/branches/{branch...} repo=fw branch="},
      {"/api/repos/fw/branches/a%2Fb", 200, "/api/repos/{repo}/branches/{branch...} repo=fw branch=a/b"},
      {"/api/repos/f%20w/branches/m", 200, "/api/repos/{repo}/branches/{branch...} repo=f w branch=m"},
      {"/files/a%2Fb", 200, "/files/{name} name=a/b"},
      {"/files/caf%C3%A9?x=1", 200, "/files/{name} name=caf\xC3\xA9"},
      {"/files/a/b", 200, "/"},
      {"/static/logo.png", 200, "/static/logo.png"},
      {"/static/css/site.css", 200, "/static/"},
      {"/static/", 200, "/static/"},
      {"/docs/", 200, "/docs/{rest...} rest="},
      {"/docs/a/b", 200, "/docs/{rest...} rest=a/b"},
      {"/Case", 200, "/Case"},
      {"/case", 200, "/"},
      {"/anything/else", 200, "/"},
      // Subtree roots without their slash.
      {"/static", 301, "/static/"},
      {"/static?x=1&y=2", 301, "/static/?x=1&y=2"},
      {"/docs", 301, "/docs/"},
      {"/api/repos/fw/branches", 301, "/api/repos/fw/branches/"},
      // Paths that are not canonical.
      {"/api//builds", 301, "/api/builds"},
      {"/api/./builds?x=1", 301, "/api/builds?x=1"},
      {"/api/builds/1/../statuses", 301, "/api/builds/statuses"},
      {"/..", 301, "/"},
      {"/static//x/", 301, "/static/x/"},
  };
  Client c(server_->Port());
  for (const auto& tc : cases) {
    // Tags any failure with the target, so the failing row of the table can be found.
    SCOPED_TRACE(tc.target);
    auto resp = c.RoundTrip(Get(tc.target));
    EXPECT_EQ(resp.status, tc.status);
    // For a 301 only Location is compared. It keeps the query, as "/static?x=1&y=2" shows, and dot
    // segments and doubled slashes are cleaned out of it.
    if (tc.status == 200) {
      EXPECT_EQ(resp.body, tc.expect);
    } else {
      EXPECT_EQ(resp.header.Get("Location"), tc.expect);
    }
  }
}

// With no "/" pattern, anything unmatched gets the default 404: a fixed plain-text body plus
// nosniff. "/" itself and "/api/builds/" are unmatched here, since no subtree pattern covers them.
TEST(RouterNotFound, AnswersPlainTextWhenNothingMatches) {
  TestServer server(routerWith({"/api/builds", "/api/builds/{id}", "/ui/"}));
  Client c(server.Port());
  for (const char* target : {"/nothing", "/api/builds/", "/api/builds/1/x", "/"}) {
    SCOPED_TRACE(target);
    auto resp = c.RoundTrip(Get(target));
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.body, "404 page not found\n");
    EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(resp.header.Get("X-Content-Type-Options"), "nosniff");
  }
  // A subtree root whose slash form exists only as a subtree is redirected.
  EXPECT_EQ(c.RoundTrip(Get("/ui")).status, 301);
}

// Each pair goes into a fresh router. The refused rows are patterns that both match some path with
// neither more specific, as "/{x}/b" and "/a/{y}" on "/a/b". The accepted rows either nest, as
// "/a/b" within "/a/{x}", or share no path, as "/a/" and "/a".
TEST(RouterRegistration, ConflictingPatternsAreRefused) {
  struct Pair {
    const char* first;
    const char* second;
    bool conflicts;
  };
  const Pair pairs[] = {
      {"/a", "/a", true},
      {"/a/{x}", "/a/{y}", true},
      {"/a/", "/a/{rest...}", true},
      {"/", "/{path...}", true},
      {"/{x}/b", "/a/{y}", true},
      {"/a/{x}/c", "/a/b/{y}", true},
      {"/a/{x}", "/a/b", false},
      {"/a/", "/a", false},
      {"/a/{x...}", "/a/{x}", false},
      {"/", "/a/", false},
      {"/a/{x}/c", "/a/{x}/d", false},
      {"/api/builds/{id}", "/api/builds/statuses", false},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.first) + " vs " + p.second);
    net::Router router;
    router.Handle(p.first, echo());
    if (p.conflicts) {
      // The message names the newly registered pattern first and the one already present second.
      try {
        router.Handle(p.second, echo());
        ADD_FAILURE() << "registered a conflicting pattern";
      } catch (const net::Failure& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("pattern ") + p.second + " conflicts with pattern " + p.first);
      }
    } else {
      EXPECT_NO_THROW(router.Handle(p.second, echo()));
    }
  }
}

TEST(RouterRegistration, MalformedPatternsAreRefused) {
  // Refused in order: no leading slash, empty, unclosed brace, "..." not in the last segment,
  // repeated name, empty segment, dot segment, wildcard not a whole segment, and a name starting
  // with a digit.
  for (const char* bad :
       {"a", "", "/a/{x", "/{x...}/b", "/a/{x}/{x}", "//a", "/a/../b", "/a/b{x}", "/{1x}"}) {
    SCOPED_TRACE(bad);
    net::Router router;
    EXPECT_THROW(router.Handle(bad, echo()), net::Failure);
  }
}

TEST(RouterRegistration, OrderOfRegistrationDoesNotChangePrecedence) {
  // The general pattern registered last still loses to the specific ones.
  auto router = routerWith({"/a/b/c", "/a/{x}/c", "/a/"});
  auto reversed = routerWith({"/a/", "/a/{x}/c", "/a/b/c"});
  // Match is called without a server, on a Request filled in by SetTarget. It returns the winning
  // pattern text and the bound values as name/value pairs.
  for (auto* r : {router.get(), reversed.get()}) {
    net::Request req;
    ASSERT_TRUE(req.SetTarget("/a/b/c"));
    EXPECT_EQ(r->Match(req).pattern, "/a/b/c");
    ASSERT_TRUE(req.SetTarget("/a/z/c"));
    auto m = r->Match(req);
    EXPECT_EQ(m.pattern, "/a/{x}/c");
    ASSERT_EQ(m.values.size(), 1u);
    EXPECT_EQ(m.values[0].second, "z");
    // "/a/z/d" fits neither three-segment pattern, so the "/a/" subtree takes it.
    ASSERT_TRUE(req.SetTarget("/a/z/d"));
    EXPECT_EQ(r->Match(req).pattern, "/a/");
  }
}

}  // namespace
