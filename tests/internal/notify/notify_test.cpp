// Webhooks against real local servers: one that takes the document, one that
// answers 500, one that never answers, and a port where nobody listens.
#include "internal/notify/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "support/receiver.h"
#include "support/service.h"

using namespace vornake;
using namespace std::chrono_literals;

namespace {

using testsupport::Receiver;

// A socket that listens and never accepts: connecting works, no answer comes.
class Silent {
 public:
  Silent() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Silent() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  // Whether a client connected (and waits to be accepted) within a minute.
  bool AwaitConnection() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 60'000) == 1;
  }

 private:
  int fd_;
  int port_ = 0;
};

builder::BuildEvent ended(std::int64_t id, std::string status, std::string started) {
  builder::BuildEvent e;
  e.kind = builder::BuildEvent::Kind::Ended;
  e.id = id;
  e.repo = "fw";
  e.branch = "feature/x";
  e.commit = "abc1234";
  e.status = std::move(status);
  e.startedAt = std::move(started);
  e.finishedAt = "2026-01-05 10:02:42";
  e.seconds = 42.5;
  return e;
}

TEST(Notify, FailingWebhooksNeitherBlockNorStopTheOthers) {
  Receiver good(200), broken(500);
  Silent silent;
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/hook";
  {
    notify::Notifier notifier(notify::Options{.urls = {silent.URL(), broken.URL(), nobody, good.URL()},
                                              .timeout = 300ms,
                                              .tries = 3,
                                              .pause = 20ms});
    notifier.Send(notify::Document(ended(7, "success", "2026-01-05 10:02:00"), "http://host:8080"));
    notifier.Send(notify::Document(ended(8, "cancelled", ""), "http://host:8080"));

    const auto bodies = good.Await(2);
    ASSERT_EQ(bodies.size(), 2u);
    rapidjson::Document doc;
    doc.Parse(bodies[0].c_str());
    ASSERT_TRUE(doc.IsObject()) << bodies[0];
    EXPECT_EQ(doc["id"].GetInt64(), 7);
    EXPECT_STREQ(doc["status"].GetString(), "success");
    EXPECT_STREQ(doc["logUrl"].GetString(), "http://host:8080/api/builds/7/log");
    EXPECT_STREQ(doc["artifactsUrl"].GetString(), "http://host:8080/api/builds/7/artifacts");
    EXPECT_DOUBLE_EQ(doc["duration"].GetDouble(), 42.5);
    doc.Parse(bodies[1].c_str());
    EXPECT_STREQ(doc["started"].GetString(), "");
    // Each document was tried three times at the webhook that answers 500.
    EXPECT_EQ(broken.Await(6).size(), 6u);
  }
}

// The silent webhook would hold a delivery for ten minutes a try: Sends that
// waited for it, or a stop that waited for the transfer, miss the generous
// deadline (a minute) by far.
TEST(Notify, SendNeverWaitsForADelivery) {
  Silent silent;
  notify::Notifier notifier(notify::Options{.urls = {silent.URL()}, .timeout = 10min, .tries = 1});
  auto sent = std::async(std::launch::async, [&] {
    notifier.Send("{}");
    notifier.Send("{}");
  });
  EXPECT_EQ(sent.wait_for(60s), std::future_status::ready) << "Send waited for a delivery";
}

TEST(Notify, StoppingAbortsATransferUnderWay) {
  Silent silent;
  auto notifier = std::make_unique<notify::Notifier>(
      notify::Options{.urls = {silent.URL()}, .timeout = 10min, .tries = 3, .pause = 10min});
  notifier->Send("{}");
  ASSERT_TRUE(silent.AwaitConnection()) << "no transfer started";
  auto stopped = std::async(std::launch::async, [&] { notifier.reset(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready) << "stopping waited for the transfer";
}

TEST(Notify, DocumentAndHostForms) {
  EXPECT_EQ(
      notify::Document(
          ended(3, "failed", "2026-01-05 10:02:00"), "http://b:1",
          {.args = "release -j4", .memo = "night", .commitMsg = "Fix \"boot\"", .trigger = "push"}),
      R"({"args":"release -j4","artifactsUrl":"http://b:1/api/builds/3/artifacts","branch":"feature/x",)"
      R"("commit":"abc1234","commitMsg":"Fix \"boot\"","duration":42.5,"ended":"2026-01-05 10:02:42","id":3,)"
      R"("logUrl":"http://b:1/api/builds/3/log","memo":"night","repo":"fw","started":"2026-01-05 10:02:00",)"
      R"("status":"failed","trigger":"push","url":"http://b:1/#/builds/3"})");
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://hooks.example.com/services/T000/B000/XXXX", "https://hooks.example.com"},
      {"http://user:password@ci.example.com:8443/hook?token=abc", "http://ci.example.com:8443"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://h?key=1", "http://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::HostOf(c.url), c.host) << c.url;
}

}  // namespace

namespace {

TEST(Notify, SignedWebhooksCarryTheBodysHmac) {
  // RFC 4231, test case 2.
  EXPECT_EQ(notify::Signature("what do ya want for nothing?", "Jefe"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  Receiver signed_(200), plain(200);
  {
    notify::Notifier notifier(
        notify::Options{.urls = {signed_.URL(), plain.URL()}, .secrets = {"s3cret", ""}});
    notifier.Send(notify::Document(ended(9, "failed", "2026-01-05 10:02:00"), "http://host:8080"));
    const auto bodies = signed_.Await(1);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(signed_.Signatures(), std::vector<std::string>{notify::Signature(bodies[0], "s3cret")});
    EXPECT_NE(notify::Signature(bodies[0], "s3cret"), notify::Signature(bodies[0], "other"));
    ASSERT_EQ(plain.Await(1).size(), 1u);
    EXPECT_EQ(plain.Signatures(), std::vector<std::string>{""});
  }
}

}  // namespace
