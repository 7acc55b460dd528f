// Webhooks and forges against real local servers: one that takes what it is
// sent, one that answers 500 or 401, one that never answers, and a port where
// nobody listens.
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
#include <sstream>
#include <thread>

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
    notify::Notifier notifier(
        notify::Options{.webhooks = {{silent.URL()}, {broken.URL()}, {nobody}, {good.URL()}},
                        .baseURL = "http://host:8080",
                        .timeout = 300ms,
                        .tries = 3,
                        .pause = 20ms});
    notifier.Send(ended(7, "success", "2026-01-05 10:02:00"), {});
    notifier.Send(ended(8, "cancelled", ""), {});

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
  notify::Notifier notifier(notify::Options{.webhooks = {{silent.URL()}}, .timeout = 10min, .tries = 1});
  auto sent = std::async(std::launch::async, [&] {
    notifier.Send(ended(1, "success", "2026-01-05 10:02:00"), {});
    notifier.Send(ended(2, "failed", "2026-01-05 10:02:00"), {});
  });
  EXPECT_EQ(sent.wait_for(60s), std::future_status::ready) << "Send waited for a delivery";
}

TEST(Notify, StoppingAbortsATransferUnderWay) {
  Silent silent;
  auto notifier = std::make_unique<notify::Notifier>(
      notify::Options{.webhooks = {{silent.URL()}}, .timeout = 10min, .tries = 3, .pause = 10min});
  notifier->Send(ended(1, "success", "2026-01-05 10:02:00"), {});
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
    notify::Notifier notifier(notify::Options{.webhooks = {{signed_.URL(), "s3cret"}, {plain.URL()}}});
    notifier.Send(ended(9, "failed", "2026-01-05 10:02:00"), {});
    const auto bodies = signed_.Await(1);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(signed_.Signatures(), std::vector<std::string>{notify::Signature(bodies[0], "s3cret")});
    EXPECT_NE(notify::Signature(bodies[0], "s3cret"), notify::Signature(bodies[0], "other"));
    ASSERT_EQ(plain.Await(1).size(), 1u);
    EXPECT_EQ(plain.Signatures(), std::vector<std::string>{""});
  }
}

}  // namespace

namespace {

constexpr const char* kFullHash = "0123456789abcdef0123456789abcdef01234567";

builder::BuildEvent started(std::int64_t id) {
  builder::BuildEvent e = ended(id, "", "2026-01-05 10:02:00");
  e.kind = builder::BuildEvent::Kind::Started;
  e.finishedAt.clear();
  return e;
}

// Each forge's status API, as a receiver checks it: where the status goes,
// how the token travels, and the states of a build that succeeds, one that
// fails (with args, so a context of its own), a task cancelled while it
// waited (no status at all) and a build cancelled while it ran.
TEST(Notify, ForgesGetEachBuildsStatusesInTheirOwnShape) {
  const struct {
    notify::ForgeKind kind;
    std::string path;                         // below the receiver, before the hash
    std::string authorization, privateToken;  // the token's headers as received
    std::string accept, nameMember;           // nameMember: of the context
    std::string states;                       // of the six statuses, in order
  } forges[] = {
      {notify::ForgeKind::Gitea, "/api/v1/repos/team/fw/statuses/", "token t0k", "", "*/*", "context",
       "pending success pending failure pending error"},
      {notify::ForgeKind::GitLab, "/api/v4/projects/team%2Ffw/statuses/", "", "t0k", "*/*", "name",
       "running success running failed running canceled"},
      {notify::ForgeKind::GitHub, "/api/v3/repos/team/fw/statuses/", "Bearer t0k", "",
       "application/vnd.github+json", "context", "pending success pending failure pending error"},
  };
  for (const auto& f : forges) {
    SCOPED_TRACE(notify::ForgeKindName(f.kind));
    Receiver forge(201);
    std::vector<std::string> located;
    auto notifier = std::make_unique<notify::Notifier>(notify::Options{
        .forges = {{.kind = f.kind, .url = forge.Address(), .token = "t0k"}},
        .baseURL = "https://ci.example.com/vornake",
        .locate = [&](const std::string& repo, const std::string& commit) {
          located.push_back(repo + "@" + commit);
          return notify::Origin{.remote = "ssh://git@127.0.0.1:2222/team/fw.git", .commit = kFullHash};
        }});
    notifier->Send(started(5), {});
    notifier->Send(ended(5, "success", "2026-01-05 10:02:00"), {});
    notifier->Send(started(6), {.args = "release -j4"});
    notifier->Send(ended(6, "failed", "2026-01-05 10:02:00"), {.args = "release -j4"});
    notifier->Send(ended(7, "cancelled", ""), {});
    notifier->Send(started(8), {});
    notifier->Send(ended(8, "cancelled", "2026-01-05 10:02:00"), {});
    const auto requests = forge.AwaitRequests(6);
    ASSERT_EQ(requests.size(), 6u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto& r = requests[i];
      const std::int64_t id = i < 2 ? 5 : i < 4 ? 6 : 8;
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, f.path + kFullHash);
      EXPECT_EQ(r.authorization, f.authorization);
      EXPECT_EQ(r.privateToken, f.privateToken);
      EXPECT_EQ(r.accept, f.accept);
      EXPECT_EQ(r.contentType, "application/json");
      rapidjson::Document doc;
      doc.Parse(r.body.c_str());
      ASSERT_TRUE(doc.IsObject()) << r.body;
      EXPECT_EQ(doc.MemberCount(), 4u) << r.body;
      std::istringstream states(f.states);
      std::string state;
      for (std::size_t k = 0; k <= i; ++k) states >> state;
      EXPECT_EQ(doc["state"].GetString(), state) << r.body;
      EXPECT_EQ(doc[f.nameMember.c_str()].GetString(),
                std::string(id == 6 ? "vornake (release -j4)" : "vornake"));
      EXPECT_EQ(doc["target_url"].GetString(),
                "https://ci.example.com/vornake/#/builds/" + std::to_string(id));
      EXPECT_THAT(doc["description"].GetString(), ::testing::HasSubstr("#" + std::to_string(id)));
    }
    notifier.reset();  // its thread joined, what it wrote is seen here
    EXPECT_EQ(located.front(), "fw@abc1234");
  }
}

// A forge that refuses the token, beside a webhook: one failure after the
// tries, and the webhook is told all the same. The repository has no remote:
// the entry's repos places it.
TEST(Notify, AForgeThatRefusesTheTokenIsOneFailure) {
  Receiver forge(401), hook(200);
  std::atomic<int> failures = 0;
  {
    notify::Notifier notifier(notify::Options{
        .webhooks = {{hook.URL()}},
        .forges = {{.kind = notify::ForgeKind::Gitea,
                    .url = forge.Address(),
                    .token = "stale",
                    .repos = {{"fw", "team/fw"}}}},
        .locate = [](const std::string&,
                     const std::string&) { return notify::Origin{.remote = "", .commit = kFullHash}; },
        .pause = 10ms,
        .failed = [&] { ++failures; }});
    notifier.Send(ended(2, "success", "2026-01-05 10:02:00"), {});
    ASSERT_EQ(hook.Await(1).size(), 1u);
    EXPECT_EQ(forge.AwaitRequests(3).size(), 3u);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (failures == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(forge.AwaitRequests(0).front().target,
            std::string("/api/v1/repos/team/fw/statuses/") + kFullHash);
}

// Where a repository is at a forge: by the entry's repos first, else by the
// path of a remote on the forge's host, in each form git takes.
TEST(Notify, ProjectsAtAForge) {
  using K = notify::ForgeKind;
  const struct {
    K kind;
    std::string url, remote, project;
  } cases[] = {
      {K::Gitea, "https://git.example.com", "https://git.example.com/team/fw.git", "team/fw"},
      {K::Gitea, "https://git.example.com/", "https://ci:pw@GIT.example.com:443/team/fw/", "team/fw"},
      {K::Gitea, "https://git.example.com", "ssh://git@git.example.com:2222/team/fw.git", "team/fw"},
      {K::Gitea, "https://git.example.com", "git@git.example.com:team/fw.git", "team/fw"},
      {K::Gitea, "https://example.com/git", "https://example.com/git/team/fw.git", "team/fw"},
      {K::Gitea, "https://git.example.com", "https://other.example.com/team/fw.git", ""},
      {K::Gitea, "https://git.example.com", "/srv/git/team/fw.git", ""},
      {K::Gitea, "https://git.example.com", "", ""},
      {K::Gitea, "https://git.example.com", "https://git.example.com/group/sub/fw.git", ""},
      {K::Gitea, "https://git.example.com", "https://git.example.com/team/../fw.git", ""},
      {K::GitLab, "https://gitlab.example.com", "git@gitlab.example.com:group/sub/fw.git", "group/sub/fw"},
      {K::GitLab, "https://gitlab.example.com", "https://gitlab.example.com/fw.git", ""},
      {K::GitHub, "", "git@github.com:octo/fw.git", "octo/fw"},
      {K::GitHub, "https://ghe.example.com", "https://ghe.example.com/octo/fw", "octo/fw"},
  };
  for (const auto& c : cases) {
    const notify::Forge forge{.kind = c.kind, .url = c.url};
    EXPECT_EQ(notify::ProjectOf(forge, "fw", c.remote), c.project) << c.url << " " << c.remote;
  }
  const notify::Forge named{
      .kind = K::Gitea, .url = "https://git.example.com", .repos = {{"fw", "team/boot"}}};
  EXPECT_EQ(notify::ProjectOf(named, "fw", "https://git.example.com/team/fw.git"), "team/boot");
  EXPECT_EQ(notify::ProjectOf(named, "other", "https://git.example.com/team/other.git"), "team/other");

  // github.com answers at its own API host, an enterprise server below its address.
  const notify::Status status{.project = "octo/fw", .commit = kFullHash, .state = "running"};
  EXPECT_EQ(notify::StatusPost({.kind = K::GitHub}, status).url,
            std::string("https://api.github.com/repos/octo/fw/statuses/") + kFullHash);
  EXPECT_EQ(notify::StatusPost({.kind = K::GitHub, .url = "https://ghe.example.com/"}, status).url,
            std::string("https://ghe.example.com/api/v3/repos/octo/fw/statuses/") + kFullHash);
}

}  // namespace
