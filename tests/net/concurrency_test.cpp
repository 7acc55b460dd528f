#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/router.h"
#include "testserver.h"

namespace {

using nettest::Client;
using nettest::Get;
using nettest::TestServer;

TEST(ServerConcurrency, ManyKeepAliveClientsAtOnce) {
  auto router = std::make_shared<net::Router>();
  router->HandleFunc("/echo/{n}",
                     [](net::ResponseWriter& w, net::Request& r) { w.Write("n=" + r.PathValue("n")); });
  router->HandleFunc("/big", [](net::ResponseWriter& w, net::Request&) {
    for (int i = 0; i < 64; ++i) w.Write(std::string(4096, 'b'));
  });
  TestServer server(router);
  constexpr int kClients = 40, kRequests = 30;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client c(server.Port());
      for (int j = 0; j < kRequests; ++j) {
        std::string n = std::to_string(i * 1000 + j);
        auto resp = c.RoundTrip(j % 10 == 0 ? Get("/big") : Get("/echo/" + n));
        if (j % 10 == 0 ? resp.body.size() == 64 * 4096 : resp.body == "n=" + n) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good, kClients * kRequests);
}

TEST(ServerConcurrency, ABlockedConnectionDoesNotHoldUpOthers) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false, entered = false;
  auto handler = net::MakeHandler([&](net::ResponseWriter& w, net::Request& r) {
    if (r.Path() == "/block") {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    w.Write("done " + r.Path());
  });
  TestServer server(handler);
  Client blocked(server.Port());
  blocked.Send(Get("/block"));
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  for (int i = 0; i < 5; ++i) {
    Client other(server.Port());
    EXPECT_EQ(other.RoundTrip(Get("/free")).body, "done /free");
  }
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(blocked.Read().body, "done /block");
}

// Handlers that wait for each other: every request waits until all of them
// are in their handlers, so they finish only if each is served at the same
// time as the others, however many more there are than processors.
TEST(ServerConcurrency, MoreWaitingHandlersThanProcessorsAllRunAtOnce) {
  const int waiting = 3 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 2;
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  auto handler = net::MakeHandler([&](net::ResponseWriter& w, net::Request&) {
    std::unique_lock lock(m);
    ++entered;
    cv.notify_all();
    const bool all = cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= waiting; });
    w.Write(all ? "all in" : "alone");
  });
  TestServer server(handler);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < waiting; ++i) {
    clients.push_back(std::make_unique<Client>(server.Port()));
    clients.back()->Send(Get("/wait"));
  }
  for (auto& c : clients) EXPECT_EQ(c->Read().body, "all in");
}

}  // namespace
