// The limits one client is held to: idle, slow and stalled clients are closed,
// slow but moving ones are not; at the connection cap idle connections make
// room and only busy ones make a new client wait (503); one address holds at
// most its share; oversized bodies get 413.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/router.h"
#include "net/server.h"
#include "testserver.h"

namespace {

using namespace std::chrono_literals;
using nettest::Client;
using nettest::Get;
using nettest::TestServer;
using Clock = std::chrono::steady_clock;

net::Limits smallLimits() {
  net::Limits limits;
  limits.HeaderTimeout = 400ms;
  limits.IdleTimeout = 400ms;
  limits.BodyTimeout = 400ms;
  return limits;
}

// A gate that handlers of "/wait" wait at until it opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  void Wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  int Waiting() {
    std::lock_guard lock(mu);
    return waiting;
  }
};

std::shared_ptr<net::Router> routes(Gate* gate = nullptr) {
  auto router = std::make_shared<net::Router>();
  router->HandleFunc("/wait", [gate](net::ResponseWriter& w, net::Request&) {
    if (gate) gate->Wait();
    w.Write("waited");
  });
  router->HandleFunc("/hello", [](net::ResponseWriter& w, net::Request&) { w.Write("hello"); });
  router->HandleFunc("/echo", [](net::ResponseWriter& w, net::Request& r) {
    std::string body;
    char buf[4096];
    try {
      while (std::size_t n = r.ReadBody(buf, sizeof buf)) body.append(buf, n);
    } catch (const net::Failure& e) {
      net::Error(w, e.what(), 400);
      return;
    }
    w.Write("got " + std::to_string(body.size()));
  });
  router->HandleFunc("/big", [](net::ResponseWriter& w, net::Request&) {
    const std::string block(64 * 1024, 'b');
    for (int i = 0; i < 32; ++i) w.Write(block);  // 2 MiB
  });
  return router;
}

// Waits until the server closes the connection (reads EOF or a reset);
// false if it is still open after `limit`. Bytes that arrive are dropped.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    timeval tv{0, 50'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Sends bytes one piece at a time with a pause after each, ignoring a
// connection the server has closed meanwhile.
void trickle(int fd, const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
  for (const auto& p : pieces) {
    if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) < 0) return;
    std::this_thread::sleep_for(pause);
  }
}

std::vector<std::string> bytesOf(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

// Clients that stop making progress are closed after their limit, whatever
// phase of the request they stall in.
TEST(ServerLimits, StalledClientsAreClosed) {
  TestServer server(routes(), smallLimits());
  struct Case {
    const char* name;
    std::function<void(Client&)> behave;
  };
  const Case cases[] = {
      {"never sends a byte", [](Client&) {}},
      {"idle after a request", [](Client& c) { EXPECT_EQ(c.RoundTrip(Get("/hello")).body, "hello"); }},
      {"header trickles in past the header limit",
       [](Client& c) {
         trickle(c.Fd(), bytesOf("GET /hello HTTP/1.1\r\nHost: a\r\nX-Slow: abcdefghijk"), 60ms);
       }},
      {"header stops half way", [](Client& c) { c.Send("GET /hello HTTP/1.1\r\nHo"); }},
      {"body stops half way",
       [](Client& c) { c.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nten bytes!"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.Port());
    const auto start = Clock::now();
    tc.behave(c);
    EXPECT_TRUE(closedWithin(c.Fd(), 5s));
    EXPECT_GE(Clock::now() - start, 350ms);
  }
  EXPECT_TRUE(eventually([&] { return server.LiveConnections() == 0; }));
}

// A slow client that keeps moving is never cut, however long the whole takes.
TEST(ServerLimits, SlowButMovingTransfersComplete) {
  TestServer server(routes(), smallLimits());
  {
    SCOPED_TRACE("body sent a piece every 150 ms for longer than every limit");
    Client c(server.Port());
    c.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n");
    trickle(c.Fd(), bytesOf("12345678"), 150ms);
    EXPECT_EQ(c.Read().body, "got 8");
  }
  {
    SCOPED_TRACE("download read slowly");
    Client c(server.Port());
    int small = 16 * 1024;
    ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c.Send(Get("/big"));
    std::string got;
    char buf[128 * 1024];
    // A pause under the limit before each of the first reads: far longer than
    // the limit in all, but never a stall.
    for (int reads = 0; got.find("\r\n0\r\n\r\n") == std::string::npos; ++reads) {
      if (reads < 15) std::this_thread::sleep_for(100ms);
      ssize_t n = ::recv(c.Fd(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "the download was cut after " << got.size() << " bytes";
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_GT(got.size(), 2u * 1024 * 1024);
  }
}

// A client that stops reading a download holds its connection only for the
// progress limit.
TEST(ServerLimits, AStalledDownloadIsClosed) {
  TestServer server(routes(), smallLimits());
  Client c(server.Port());
  int small = 16 * 1024;
  ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.Send(Get("/big"));
  ASSERT_TRUE(eventually([&] { return server.LiveConnections() == 1; }));
  EXPECT_TRUE(eventually([&] { return server.LiveConnections() == 0; }));
}

// Over the cap with every connection busy, connections are answered 503
// with Retry-After; when a client leaves, the next one is served at once.
TEST(ServerLimits, TheCapAnswers503WhileAllAreBusyAndRecovers) {
  net::Limits limits;
  limits.MaxConnections = 4;
  limits.MaxConnectionsPerAddress = 4;
  Gate gate;
  TestServer server(routes(&gate), limits);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(server.Port()));
    held.back()->Send(Get("/wait"));
  }
  ASSERT_TRUE(eventually([&] { return gate.Waiting() == 4; }));
  for (int i = 0; i < 3; ++i) {
    Client over(server.Port());
    auto resp = over.RoundTrip(Get("/hello"));
    EXPECT_EQ(resp.status, 503);
    EXPECT_EQ(resp.header.Get("Retry-After"), "1");
    EXPECT_EQ(resp.body, "Service Unavailable\n");
    EXPECT_TRUE(over.Closed());
  }
  gate.Open();
  for (auto& c : held) EXPECT_EQ(c->Read().body, "waited");
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return server.LiveConnections() == 3; }));
  Client next(server.Port());
  EXPECT_EQ(next.RoundTrip(Get("/hello")).body, "hello");
}

// A client that holds more connections than the cap and sends nothing locks
// nobody out: at the cap the connection that waited longest is closed for
// the newcomer, from this address or another, and connections in the middle
// of a request are never chosen.
TEST(ServerLimits, IdleConnectionsMakeRoomAtTheCap) {
  Gate gate;
  net::Limits limits;
  limits.MaxConnections = 16;
  limits.MaxConnectionsPerAddress = 1000;
  TestServer server(routes(&gate), limits);
  Client busy(server.Port());
  busy.Send(Get("/wait"));
  ASSERT_TRUE(eventually([&] { return gate.Waiting() == 1; }));
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 2 * 16; ++i) idle.push_back(std::make_unique<Client>(server.Port()));
  EXPECT_TRUE(eventually([&] { return server.LiveConnections() == 16; }));
  for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
    Client newcomer(server.Port(), from);
    EXPECT_EQ(newcomer.RoundTrip(Get("/hello")).body, "hello") << from;
  }
  // The oldest idle ones went; the newest of them are still served.
  EXPECT_TRUE(closedWithin(idle.front()->Fd(), 5s));
  EXPECT_EQ(idle.back()->RoundTrip(Get("/hello")).body, "hello");
  gate.Open();
  EXPECT_EQ(busy.Read().body, "waited");
}

// One client address holds at most its limit; another address is served.
TEST(ServerLimits, OneAddressHoldsAtMostItsShare) {
  net::Limits limits;
  limits.MaxConnectionsPerAddress = 3;
  TestServer server(routes(), limits);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Client>(server.Port(), "127.0.0.3"));
  ASSERT_TRUE(eventually([&] { return server.LiveConnections() == 3; }));
  Client over(server.Port(), "127.0.0.3");
  EXPECT_EQ(over.RoundTrip(Get("/hello")).status, 503);
  Client other(server.Port(), "127.0.0.4");
  EXPECT_EQ(other.RoundTrip(Get("/hello")).body, "hello");
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return server.LiveConnections() == 3; }));
  Client again(server.Port(), "127.0.0.3");
  EXPECT_EQ(again.RoundTrip(Get("/hello")).body, "hello");
}

int threadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Connections waiting for their next request hold no thread, and answer at
// once when it comes.
TEST(ServerLimits, IdleConnectionsHoldNoThread) {
  TestServer server(routes());
  const int before = threadsOfThisProcess();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 60; ++i) {
    idle.push_back(std::make_unique<Client>(server.Port()));
    ASSERT_EQ(idle.back()->RoundTrip(Get("/hello")).body, "hello");
  }
  EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() < before + 10; }))
      << threadsOfThisProcess() << " threads, " << before << " before";
  EXPECT_EQ(server.LiveConnections(), 60);
  for (auto& c : idle) EXPECT_EQ(c->RoundTrip(Get("/hello")).body, "hello");
  idle.clear();
  EXPECT_TRUE(eventually([&] { return server.LiveConnections() == 0; }));
}

// Clients whose request start (the header, or a small body) trickles in
// wait without a thread as idle ones do: a burst of them leaves the thread
// count flat, others are answered meanwhile, and each is answered once the
// rest arrives.
TEST(ServerLimits, SlowRequestStartsHoldNoThread) {
  net::Limits limits;
  limits.MaxConnections = 2000;
  limits.MaxConnectionsPerAddress = 2000;
  TestServer server(routes(), limits);
  const int before = threadsOfThisProcess();
  struct Slow {
    std::string sent, rest, answer;
  };
  const Slow kinds[] = {
      {"GET /hello HTTP/1.1\r\nHo", "st: a\r\n\r\n", "hello"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nten", " bytes!", "got 10"},
  };
  std::vector<std::pair<std::unique_ptr<Client>, const Slow*>> slow;
  for (int i = 0; i < 500; ++i) {
    const Slow& kind = kinds[i % 2];
    slow.emplace_back(std::make_unique<Client>(server.Port()), &kind);
    slow.back().first->Send(kind.sent);
  }
  ASSERT_TRUE(eventually([&] { return server.LiveConnections() == 500; }));
  Client other(server.Port());
  EXPECT_EQ(other.RoundTrip(Get("/hello")).body, "hello");
  // Long enough for the pool to have added workers, were any of them held.
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(threadsOfThisProcess(), before + 10) << before << " threads before";
  for (auto& [client, kind] : slow) client->Send(kind->rest);
  for (auto& [client, kind] : slow) EXPECT_EQ(client->Read().body, kind->answer);
}

TEST(ServerLimits, ADerivedCapKeepsAReserve) {
  struct Case {
    std::uint64_t descriptors;
    std::int64_t cap;
  };
  for (const auto& tc : {Case{1024, 768}, Case{4096, 3072}, Case{100, 16}, Case{1 << 20, 786432}}) {
    EXPECT_EQ(net::ConnectionCapFor(tc.descriptors), tc.cap) << tc.descriptors;
  }
}

// Bodies over the limit: a declared length is refused before the body is
// read; a chunked body fails its read once past the limit.
TEST(ServerLimits, BodiesOverTheLimitAreRefused) {
  net::Limits limits;
  limits.MaxBody = 1000;
  TestServer server(routes(), limits);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string chunk = std::string("3e8\r\n") + std::string(1000, 'x') + "\r\n";
  const Case cases[] = {
      {"length at the limit",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'), 200,
       "got 1000"},
      {"length over the limit",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'x'), 413,
       "Request Entity Too Large\n"},
      {"huge length, expecting continue",
       "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 1073741824\r\n\r\n", 413,
       "Request Entity Too Large\n"},
      {"chunked over the limit",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + "1\r\nx\r\n0\r\n\r\n",
       413, "Request Entity Too Large\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.Port());
    auto resp = c.RoundTrip(tc.request);
    EXPECT_EQ(resp.status, tc.status);
    EXPECT_EQ(resp.body, tc.body);
    if (tc.status == 413) {
      EXPECT_EQ(resp.header.Get("Connection"), "close");
      EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
