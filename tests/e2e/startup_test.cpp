#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/http_client.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::RunBinary;

namespace {

testsupport::Request get(const std::string& target) {
  testsupport::Request r;
  r.target = target;
  return r;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir / "repos"); }
  std::string writeConf(const std::string& yaml) { return testsupport::WriteConf(dir, yaml); }
  std::string base() const { return testsupport::BaseConf(dir); }

  testsupport::TempDir temp{"vornake-e2e"};
  const fs::path dir = temp.path();
};

TEST_F(StartupTest, VersionAndUsage) {
  const auto version = RunBinary({"-version", "-conf", "/nonexistent/unreadable.yaml"});
  EXPECT_EQ(version.status.String(), "exit status 0");
  ASSERT_EQ(version.out.rfind("vornake ", 0), 0u) << version.out;
  EXPECT_EQ(version.out.back(), '\n');

  const auto help = RunBinary({"-h"});
  EXPECT_EQ(help.status.String(), "exit status 0");
  EXPECT_NE(help.err.find("-conf"), std::string::npos);

  const auto bad = RunBinary({"-bogus"});
  EXPECT_EQ(bad.status.String(), "exit status 2");
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos);
}

TEST_F(StartupTest, FailuresStopWithTheirMessage) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "config: no configuration file was given (start with -conf FILE); repo is required\n"},
      {{"-conf", writeConf("repo: /r\n")}, "config: workdir is required\n"},
      {{"--conf=" + writeConf(base() + "max_concurrent_builds: 0\n")},
       "config: max_concurrent_builds must be positive\n"},
      {{"-conf", (dir / "missing.yaml").string()},
       "open " + (dir / "missing.yaml").string() + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const auto r = RunBinary(c.args);
    EXPECT_NE(r.status.String(), "exit status 0");
    EXPECT_EQ(r.err, c.message);
  }
  EXPECT_FALSE(fs::exists(dir / "work")) << "failed checks must not create the work directory";
}

TEST_F(StartupTest, PortInUseStopsStartUp) {
  testsupport::Service first(dir, base());
  const auto r =
      RunBinary({"-conf", writeConf(base() + "http_port: " + std::to_string(first.Port()) + "\n")});
  EXPECT_NE(r.status.String(), "exit status 0");
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
}

// The limits of the configuration reach the server: the connection cap, the
// idle limit and the body limit.
// Whether the service's standard error (in dir) comes to hold `text`.
bool logShows(const fs::path& dir, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testsupport::ReadFile(dir / "service.stderr").find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Opens connections from `from` until `count` of them are answered 200 on
// /api/version and held. The connection that found the port open holds a
// place until a worker sees it closed, which may take a moment on a busy
// machine: a 503 meanwhile is retried.
void holdConnections(std::uint16_t port, const char* from, std::size_t count,
                     std::vector<std::unique_ptr<testsupport::Client>>& held) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (std::size_t got = 0; got < count;) {
    auto client = std::make_unique<testsupport::Client>(port, from);
    const int status = client->Do(get("/api/version")).status;
    if (status == 200) {
      held.push_back(std::move(client));
      ++got;
      continue;
    }
    ASSERT_EQ(status, 503);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a place stayed taken";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(StartupTest, ClientLimitsComeFromTheConfiguration) {
  testsupport::Service service(dir, base() +
                                        "max_connections: 3\nmax_body: 1000\nhttp:\n  idle_timeout: 500ms\n"
                                        "  max_connections_per_ip: 2\n");
  const auto port = static_cast<std::uint16_t>(service.Port());
  std::vector<std::unique_ptr<testsupport::Client>> held;
  holdConnections(port, "127.0.0.1", 2, held);
  // A third from the same address is over its share; another address gets
  // the last place, and one more takes the place of the longest idle.
  testsupport::Client over(port, "127.0.0.1");
  const auto refused = over.Do(get("/api/version"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  holdConnections(port, "127.0.0.2", 1, held);
  holdConnections(port, "127.0.0.3", 1, held);
  EXPECT_TRUE(held.front()->Closed());

  // Idle past the limit, the held connections are closed and their places
  // free again by the time the clients see the end.
  for (auto& c : held) EXPECT_TRUE(c->Closed());
  testsupport::Client poster(port);
  testsupport::Request post;
  post.method = "POST";
  post.target = "/api/builds";
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = "memo=" + std::string(1996, 'm');
  const auto tooLarge = poster.Do(post);
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(tooLarge.body, "Request Entity Too Large\n");
  EXPECT_TRUE(logShows(dir,
                       "at most 3 connections (max_connections), 2 from one address "
                       "(http.max_connections_per_ip)"));
}

// Under the common descriptor limit of 1,024, sockets that connect and send
// nothing, from one address or from many, lock no other client out: one
// address holds at most its share, and at the cap the connections that
// waited longest make room.
TEST_F(StartupTest, IdleSocketsUnderALowDescriptorLimitLockNobodyOut) {
  testsupport::Service service(dir, base(), false, {"prlimit", "--nofile=1024:1024", "--"});
  const auto port = static_cast<std::uint16_t>(service.Port());
  EXPECT_TRUE(logShows(dir,
                       "at most 768 connections (descriptor limit 1024), 192 from one address "
                       "(a quarter of the cap)"));
  std::vector<std::unique_ptr<testsupport::Client>> silent;
  for (int i = 0; i < 800; ++i) silent.push_back(std::make_unique<testsupport::Client>(port, "127.0.0.1"));
  for (int i = 0; i < 1000; ++i) {
    const std::string from = "127.0.1." + std::to_string(1 + i % 50);
    silent.push_back(std::make_unique<testsupport::Client>(port, from.c_str()));
  }
  for (const char* from : {"127.0.0.2", "127.0.2.1"}) {
    testsupport::Client newcomer(port, from);
    EXPECT_EQ(newcomer.Do(get("/api/version")).status, 200) << from;
  }
  // Reset rather than closed: 1,800 ports left in TIME_WAIT could be the
  // next test's free port.
  for (auto& c : silent) {
    const linger reset{1, 0};
    ::setsockopt(c->Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
}

TEST_F(StartupTest, ServesTheWebUI) {
  fs::create_directories(dir / "ui" / "assets");
  std::ofstream(dir / "ui" / "index.html") << "<!doctype html><title>entry</title>";
  std::ofstream(dir / "ui" / "favicon.ico") << std::string("\0\0\1\0", 4);
  std::ofstream(dir / "ui" / "assets" / "app.js") << "console.log(1)";
  testsupport::Service service(dir, base() + "ui: " + (dir / "ui").string() + "\n");
  testsupport::Client client(static_cast<std::uint16_t>(service.Port()));

  const struct {
    const char* target;
    int status;
    const char* contentType;
    const char* bodyStart;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>entry"},
      {"/app/settings", 200, "text/html; charset=utf-8", "<!doctype html><title>entry"},
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log"},
      {"/favicon.ico", 200, "image/x-icon", ""},
      {"/api/nothing", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    const auto resp = client.Do(get(c.target));
    EXPECT_EQ(resp.status, c.status) << c.target;
    EXPECT_EQ(resp.Header("Content-Type"), c.contentType) << c.target;
    EXPECT_EQ(resp.body.rfind(c.bodyStart, 0), 0u) << c.target << ": " << resp.body;
  }
  EXPECT_EQ(client.Do(get("/api/nothing")).body, "404 page not found\n");
  // HEAD answers as GET would, without the body.
  testsupport::Request head = get("/assets/app.js");
  head.method = "HEAD";
  const auto headed = client.Do(head);
  EXPECT_EQ(headed.status, 200);
  EXPECT_EQ(headed.Header("Content-Length"), "14");
  EXPECT_FALSE(headed.Header("Last-Modified").empty());
  EXPECT_EQ(headed.body, "");
}

// The entry page's URLs are relative; below a directory it gets a <base>
// that leads back up to the UI's root, one "../" a directory.
TEST_F(StartupTest, DeepPathsGetTheEntryPageWithABaseBackToTheRoot) {
  fs::create_directories(dir / "ui");
  std::ofstream(dir / "ui" / "index.html")
      << "<html><head><script src=\"./assets/a.js\"></script></head></html>";
  testsupport::Service service(dir, base() + "ui: " + (dir / "ui").string() + "\n");
  testsupport::Client client(static_cast<std::uint16_t>(service.Port()));
  // A target and the start of the page's head it gets.
  for (const auto& [target, head] : std::vector<std::pair<std::string, std::string>>{
           {"/settings", "<head><script"},
           {"/app/settings", "<head><base href=\"../\"><script"},
           {"/app/settings/", "<head><base href=\"../../\"><script"},
           {"/a/b/c?x=/y", "<head><base href=\"../../\"><script"},
           {"/a%2Fb/c", "<head><base href=\"../\"><script"},
       }) {
    const auto resp = client.Do(get(target));
    EXPECT_EQ(resp.status, 200) << target;
    EXPECT_EQ(resp.Header("Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_NE(resp.body.find(head), std::string::npos) << target << ": " << resp.body;
  }
}

// The UI's build leaves gzip copies beside its scripts and styles; clients
// that take gzip get them, others the plain file.
TEST_F(StartupTest, WebUIFilesGoCompressedToClientsThatTakeGzip) {
  fs::create_directories(dir / "ui" / "assets");
  std::ofstream(dir / "ui" / "index.html") << "<!doctype html><title>entry</title>";
  std::ofstream(dir / "ui" / "assets" / "app.js") << "console.log(1)";
  std::ofstream(dir / "ui" / "assets" / "app.js.gz") << "GZIPPED-APP";
  std::ofstream(dir / "ui" / "assets" / "plain.css") << "body{}";
  testsupport::Service service(dir, base() + "ui: " + (dir / "ui").string() + "\n");
  testsupport::Client client(static_cast<std::uint16_t>(service.Port()));

  const struct {
    const char* target;
    const char* acceptEncoding;  // "" sends none
    const char* body;
    bool gzip;
  } cases[] = {
      {"/assets/app.js", "gzip, deflate, br", "GZIPPED-APP", true},
      {"/assets/app.js", "br;q=1.0, GZIP;q=0.5", "GZIPPED-APP", true},
      {"/assets/app.js", "", "console.log(1)", false},
      {"/assets/app.js", "br", "console.log(1)", false},
      {"/assets/app.js", "gzip;q=0", "console.log(1)", false},
      {"/assets/app.js", "gzip;q=0.000", "console.log(1)", false},
      {"/assets/plain.css", "gzip", "body{}", false},
      {"/app/settings", "gzip", "<!doctype html><title>entry</title>", false},
  };
  for (const auto& c : cases) {
    auto req = get(c.target);
    if (*c.acceptEncoding) req.headers.emplace_back("Accept-Encoding", c.acceptEncoding);
    const auto resp = client.Do(req);
    EXPECT_EQ(resp.status, 200) << c.target << " " << c.acceptEncoding;
    EXPECT_EQ(resp.body, c.body) << c.target << " " << c.acceptEncoding;
    EXPECT_EQ(resp.Header("Content-Encoding"), c.gzip ? "gzip" : "") << c.target << " " << c.acceptEncoding;
    if (c.gzip) {
      EXPECT_EQ(resp.Header("Content-Type"), "text/javascript; charset=utf-8");
      EXPECT_EQ(resp.Header("Vary"), "Accept-Encoding");
    }
  }
}

TEST_F(StartupTest, WithoutUIUnknownPathsGetThePlain404) {
  testsupport::Service service(dir, base());
  testsupport::Client client(static_cast<std::uint16_t>(service.Port()));
  for (const char* target : {"/", "/index.html", "/app/settings"}) {
    const auto resp = client.Do(get(target));
    EXPECT_EQ(resp.status, 404) << target;
    EXPECT_EQ(resp.body, "404 page not found\n");
  }
}

TEST_F(StartupTest, VersionEndpointMatchesTheFlag) {
  const auto printed = RunBinary({"-version"}).out;
  testsupport::Service service(dir, base());
  testsupport::Client client(static_cast<std::uint16_t>(service.Port()));
  const auto resp = client.Do(get("/api/version"));
  EXPECT_EQ(resp.status, 200);
  const std::string version = printed.substr(0, printed.size() - 1);
  EXPECT_NE(resp.body.find("\"code\": 200"), std::string::npos) << resp.body;
  EXPECT_NE(resp.body.find("\"name\": \"vornake\""), std::string::npos) << resp.body;
  EXPECT_NE(resp.body.find("\"version\": \"" + version + "\""), std::string::npos) << resp.body;
  for (const char* sub : {"builds", "artifacts", "logs", "vornake.db"})
    EXPECT_TRUE(fs::exists(dir / "work" / sub)) << sub;
}

}  // namespace
