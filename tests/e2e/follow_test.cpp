// Following a build's log the way the web UI does, while the script writes:
// ask for the bytes after the ones already had, with the last ETag, until
// the build has ended and the log answers that nothing more is there. Every
// byte arrives, in order, exactly once.
#include "farm.h"

namespace farm {
namespace {

class Follow : public Farm {};

TEST_F(Follow, APolledLogGetsEveryByteWhileTheBuildWrites) {
  startService();
  const std::int64_t id = create("main", "chatty", "chatter");
  const std::string target = "/api/builds/" + std::to_string(id) + "/log";
  const auto port = static_cast<std::uint16_t>(service_->Port());
  std::string followed, etag;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    // The task's status is read before the log: once it says ended, the
    // log that follows holds everything.
    const bool endedBefore = ended;
    const std::string s = status(id);
    ended = s == "success" || s == "failed" || s == "cancelled";
    testsupport::Request r;
    r.target = target;
    if (!followed.empty()) r.headers.emplace_back("Range", "bytes=" + std::to_string(followed.size()) + "-");
    if (!etag.empty()) r.headers.emplace_back("If-None-Match", etag);
    const auto resp = testsupport::Fetch(port, r);
    if (resp.status == 304 || resp.status == 416) {
      if (endedBefore && ended) break;  // nothing new after the end was seen
    } else if (resp.Header("Content-Type").starts_with("text/plain")) {
      ASSERT_TRUE(resp.status == 200 || resp.status == 206) << resp.status;
      followed += resp.body;
      etag = resp.Header("ETag");
    }
    // Otherwise the log does not exist yet: the endpoint answers the
    // service's envelope.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(followed == buildLog(id))
      << followed.size() << " bytes followed, " << buildLog(id).size() << " in the log";
  EXPECT_NE(followed.find("line 3999 of the output"), std::string::npos);
}

// The streamed form: one answer, open while the build writes, that ends with
// the build and holds every byte. Followers that start before the log exists
// wait for it; several follow at once.
TEST_F(Follow, AStreamedLogHoldsEveryByteAndEndsWithTheBuild) {
  startService();
  const fs::path gate = work_.string() + "-stream-gate";
  const std::int64_t first = create("main", "first", "gate:" + gate.string());
  const std::int64_t id = create("main", "streamed", "chatter");  // waits behind the first
  const auto port = static_cast<std::uint16_t>(service_->Port());
  std::vector<std::thread> followers;
  std::vector<testsupport::Response> got(3);
  for (std::size_t i = 0; i < got.size(); ++i) {
    followers.emplace_back([&, i] {
      testsupport::Request r;
      r.target = "/api/builds/" + std::to_string(id) + "/log?follow=1";
      got[i] = testsupport::Fetch(port, r);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  WriteFile(gate, "");
  for (auto& t : followers) t.join();
  EXPECT_EQ(finalStatus(first), "success");
  EXPECT_EQ(finalStatus(id), "success");
  for (const auto& resp : got) {
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.chunked);
    EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(resp.body == buildLog(id))
        << resp.body.size() << " bytes streamed, " << buildLog(id).size() << " in the log";
  }
}

}  // namespace
}  // namespace farm
