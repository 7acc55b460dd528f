// Builds that start themselves, through the real binary: a push into a
// watched repository queues its build, the push hook needs the token like
// every change, rebuild answers the new task, the list filters by what
// started a task, and bad rules stop start-up with one line naming the key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/envelope.h"
#include "support/files.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Git;

// Each test gets a fresh directory, a bare repository fw that the service reads, a clone to push
// from, and its own service.
class Triggers : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::IsolateGit(dir_.path() / "home", "E2E Trigger");
    fs::create_directories(dir_.path() / "repos");
    fs::create_directories(dir_.path() / "work");
    // The bare repository sits under repos, where the service finds it by name; all commits reach
    // it only by push from the clone.
    Git(dir_.path(), {"init", "-q", "--bare", fw().string()});
    Git(dir_.path(), {"clone", "-q", fw().string(), clone().string()});
    // The script must be executable to run as the build; it writes its arguments into
    // build_output/a.
    testsupport::WriteFile(clone() / "mkimg.sh",
                           "#!/bin/sh\nmkdir -p build_output\necho \"$*\" > build_output/a\n",
                           fs::perms(0755));
    Git(clone(), {"add", "."});
    Git(clone(), {"commit", "-q", "-m", "first"});
    // The first commit is pushed before the service starts, so only later pushes are new to it.
    Git(clone(), {"push", "-q", "origin", "HEAD:main"});
    // The rule's repo pattern "f*" covers fw, builds only main and gives each triggered build the
    // args "ci". Changes need the bearer token sekrit.
    service_ = std::make_unique<testsupport::Service>(dir_.path(), testsupport::BaseConf(dir_.path()) +
                                                                       "api_tokens: [sekrit]\n"
                                                                       "triggers:\n"
                                                                       "  - repo: \"f*\"\n"
                                                                       "    branches: \"main\"\n"
                                                                       "    args: \"ci\"\n");
  }

  fs::path fw() const { return dir_.path() / "repos" / "fw"; }
  fs::path clone() const { return dir_.path() / "clone"; }

  // The token is sent by default; false leaves out the Authorization header to check the 401
  // answer.
  testsupport::Envelope call(const std::string& method, const std::string& target, bool token = true) {
    testsupport::Request r;
    r.method = method;
    r.target = target;
    if (token) r.headers = {{"Authorization", "Bearer sekrit"}};
    return testsupport::ParseEnvelope(testsupport::Fetch(static_cast<std::uint16_t>(service_->Port()), r));
  }

  // The tasks of the list with this query, waiting up to a generous
  // deadline for `n` of them.
  rapidjson::Value::ConstArray waitList(testsupport::Envelope& e, const std::string& query, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      e = call("GET", "/api/builds?" + query);
      if (e.code() == 200 && e.data()["list"].Size() >= n) break;
      // A timeout ends the loop without a failure of its own; the caller's size assertion reports
      // it.
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return e.data()["list"].GetArray();
  }

  testsupport::TempDir dir_{"e2e-triggers"};
  std::unique_ptr<testsupport::Service> service_;
};

TEST_F(Triggers, APushIsBuiltAndTheHookNeedsTheToken) {
  // The second commit is pushed after start-up, and that push is what should queue a build.
  Git(clone(), {"commit", "-q", "--allow-empty", "-m", "second"});
  Git(clone(), {"push", "-q", "origin", "HEAD:main"});
  const std::string hash = Git(clone(), {"rev-parse", "HEAD"});
  testsupport::Envelope list;
  auto tasks = waitList(list, "trigger=push", 1);
  ASSERT_EQ(tasks.Size(), 1u) << list.body;
  // The list holds an abbreviated commit, so it must be a prefix of the full hash.
  EXPECT_TRUE(hash.starts_with(tasks[0]["commit"].GetString()));
  EXPECT_STREQ(tasks[0]["trigger"].GetString(), "push");
  EXPECT_STREQ(tasks[0]["args"].GetString(), "ci");

  // Without the token the hook is refused at HTTP level with 401, not inside an envelope.
  EXPECT_EQ(call("POST", "/api/repos/fw/push", false).status, 401);
  auto hook = call("POST", "/api/repos/fw/push");
  ASSERT_EQ(hook.code(), 200) << hook.body;
  EXPECT_TRUE(hook.data()["watched"].GetBool());
  // The watched branch has not moved since the push was built, so calling the hook queues nothing.
  EXPECT_EQ(hook.data()["queued"].GetInt64(), 0);  // nothing moved since
  EXPECT_EQ(call("POST", "/api/repos/nothing/push").code(), 404);
  EXPECT_EQ(call("GET", "/api/repos/fw/mirror").code(), 404);

  // A rebuild of the pushed build, found by its own filter.
  const auto id = tasks[0]["id"].GetInt64();
  // Rebuild is a change too and needs the token like the push hook.
  EXPECT_EQ(call("POST", "/api/builds/" + std::to_string(id) + "/rebuild", false).status, 401);
  auto again = call("POST", "/api/builds/" + std::to_string(id) + "/rebuild");
  ASSERT_EQ(again.code(), 200) << again.body;
  testsupport::Envelope rebuilt;
  auto rows = waitList(rebuilt, "trigger=rebuild", 1);
  ASSERT_EQ(rows.Size(), 1u);
  EXPECT_EQ(rows[0]["id"].GetInt64(), again.data()["id"].GetInt64());
  // The rebuild's memo names the source task's id and repeats its memo.
  EXPECT_EQ(std::string(rows[0]["memo"].GetString()),
            "rebuild of #" + std::to_string(id) + ": " + std::string(tasks[0]["memo"].GetString()));
}

// Each bad block is appended to a valid base configuration, so the key named in the message is the
// only cause of the failure.
TEST(TriggerConfig, BadRulesStopStartUpWithOneLine) {
  testsupport::TempDir dir("e2e-trigger-conf");
  fs::create_directories(dir.path() / "repos");
  fs::create_directories(dir.path() / "work");
  const std::string base = testsupport::BaseConf(dir.path());
  const std::pair<std::string, std::string> cases[] = {
      {"schedules:\n  - {repo: fw, branch: main, cron: \"0 2 * *\"}\n",
       "config: schedules.cron: \"0 2 * *\""},
      {"mirrors:\n  - {name: a/b, url: \"file:///x\"}\n", "config: mirrors.name: \"a/b\""},
      {"mirrors:\n  - {name: fw, url: \"file:///x\"}\n  - {name: fw, url: \"file:///y\"}\n",
       "config: mirrors.name: \"fw\" is given twice"},
      {"mirrors:\n  - {name: fw, url: \"https://u:pw@example.com/x\"}\n",
       "config: mirrors.url of fw: a password"},
      {"triggers:\n  - {repo: \"fw\", branches: \"a**\"}\n", "config: triggers.branches:"},
      {"triggers: fw\n", "triggers must be a list"},
  };
  for (const auto& [yaml, want] : cases) {
    const auto r = testsupport::RunBinary({"-conf", testsupport::WriteConf(dir.path(), base + yaml)});
    EXPECT_NE(r.status.ExitCode(), 0) << yaml;
    EXPECT_THAT(r.err, ::testing::HasSubstr(want)) << yaml;
    // Exactly one newline means the error is a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
