// Stops and crashes of the real binary: kill -9 of the service with its
// children at three moments of a build, and SIGTERM/SIGINT. After a restart no
// process of the old builds is left, every build that was running has ended
// (failed with the reason in its log, or with the outcome and artifacts it had
// reached), every queued task runs in its branch's order, the next build of
// each branch works and no build's artifacts hold another build's files.
#include <signal.h>

#include <future>

#include "farm.h"

namespace farm {
namespace {

using ::testing::HasSubstr;

constexpr const char* kRepairedLine = "# 服务重启时编译未结束，已标记为失败";
constexpr const char* kStoppedLine = "# 服务停止，编译已中止";

bool before(const std::vector<std::int64_t>& order, std::int64_t a, std::int64_t b) {
  auto ia = std::find(order.begin(), order.end(), a), ib = std::find(order.begin(), order.end(), b);
  return ia != order.end() && ib != order.end() && ia < ib;
}

class Restart : public Farm {
 protected:
  static void SetUpTestSuite() {
    Farm::SetUpTestSuite();
    AddLargeTree();
  }

  // After the restart: the victim and the queued tasks end, the queued ones in
  // their branch's order, and one more build of each branch works.
  void expectEverythingRuns(std::int64_t victim, const std::vector<std::int64_t>& victimBranchQueue,
                            const std::vector<std::int64_t>& otherBranchQueue,
                            const std::string& victimBranch, const std::string& victimStatus = "failed") {
    for (auto id : victimBranchQueue) EXPECT_EQ(finalStatus(id), "success") << buildLog(id);
    for (auto id : otherBranchQueue) EXPECT_EQ(finalStatus(id), "success") << buildLog(id);
    const auto order = startOrder();
    for (std::size_t i = 1; i < victimBranchQueue.size(); ++i)
      EXPECT_TRUE(before(order, victimBranchQueue[i - 1], victimBranchQueue[i]));
    for (std::size_t i = 1; i < otherBranchQueue.size(); ++i)
      EXPECT_TRUE(before(order, otherBranchQueue[i - 1], otherBranchQueue[i]));
    const std::int64_t next = create(victimBranch, "next");
    const std::int64_t nextOther = create("b1", "next-b1");
    EXPECT_EQ(finalStatus(next), "success") << buildLog(next);
    EXPECT_EQ(finalStatus(nextOther), "success") << buildLog(nextOther);
    EXPECT_EQ(status(victim), victimStatus);
    expectOwnArtifactsOnly();
    expectNoBuildProcess();
    EXPECT_EQ(integrity(dbFile()), "ok");
  }
};

TEST_F(Restart, KillOfServiceAndChildrenAtThreeMoments) {
  enum class Moment { GitSteps, Script, Collection };
  struct Case {
    std::string name;
    Moment moment;
    std::string branch;
  };
  const Case cases[] = {
      {"during the git steps of a large tree", Moment::GitSteps, "big"},
      {"during the script", Moment::Script, "main"},
      {"during artifact collection", Moment::Collection, "b2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    startService();
    const fs::path gate = work_.string() + "-gate";
    const std::string wait = c.moment == Moment::Script       ? "30"
                             : c.moment == Moment::Collection ? "gate:" + gate.string()
                                                              : "0";
    const std::int64_t victim = create(c.branch, "victim", wait);
    const std::int64_t q1 = create(c.branch, "q1"), o1 = create("b1", "o1");
    const std::int64_t q2 = create(c.branch, "q2"), o2 = create("b1", "o2");
    std::unique_ptr<ExclusiveLock> lock;
    switch (c.moment) {
      case Moment::GitSteps:
        ASSERT_TRUE(
            eventually([&] { return buildLog(victim).find("# git worktree add") != std::string::npos; }));
        break;
      case Moment::Script:
        ASSERT_TRUE(eventually([&] { return scriptPid(victim) > 0; }));
        break;
      case Moment::Collection: {
        // The output is moved into place while the final write waits for the
        // database: the moment between collection and the row knowing it. The
        // outcome is noted down before that write is tried.
        ASSERT_TRUE(eventually([&] { return scriptPid(victim) > 0; }));
        lock = std::make_unique<ExclusiveLock>(dbFile());
        WriteFile(gate, "");
        ASSERT_TRUE(eventually([&] { return buildLog(victim).find("# 产物已收集到") != std::string::npos; }));
        ASSERT_TRUE(eventually([&] {
          return ReadFile(work_ / "running" / std::to_string(victim)).find("status=success\n") !=
                 std::string::npos;
        }));
        break;
      }
    }
    const proc::WaitResult end = service_->Stop(SIGKILL, true);
    EXPECT_EQ(end.status.Signal(), SIGKILL);
    lock.reset();
    EXPECT_EQ(integrity(dbFile()), "ok");

    startService();
    // The leftovers are settled before the service answers.
    if (pid_t pid = scriptPid(victim); pid > 0) {
      EXPECT_FALSE(Alive(pid));
    }
    // A build whose script had succeeded stays a success.
    const std::string victimStatus = c.moment == Moment::Collection ? "success" : "failed";
    EXPECT_EQ(finalStatus(victim), victimStatus);
    if (c.moment == Moment::Collection) {
      EXPECT_THAT(lines(buildLog(victim)).back(), HasSubstr("# 产物已收集到"));
    } else {
      EXPECT_EQ(lines(buildLog(victim)).back(), kRepairedLine);
    }
    const auto victimRow = rows(dbFile())[victim];
    if (c.moment == Moment::Collection) {
      ASSERT_FALSE(victimRow.at("artifact_dir").empty());
      EXPECT_TRUE(fs::exists(work_ / victimRow.at("artifact_dir") / (markers_[victim] + ".txt")));
    }
    expectEverythingRuns(victim, {q1, q2}, {o1, o2}, c.branch, victimStatus);
    // Deleting the victim removes the files it collected.
    EXPECT_EQ(call("DELETE", "/api/builds/" + std::to_string(victim)).code(), 200);
    if (!victimRow.at("artifact_dir").empty()) {
      EXPECT_FALSE(fs::exists(work_ / victimRow.at("artifact_dir")));
    }
    service_.reset();
  }
}

TEST_F(Restart, StopSignalEndsRunningBuildsAndKeepsTheQueue) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    SetUp();
    startService();
    // The victim would run for ten minutes: a stop that waited for it misses
    // the generous deadline (a minute) by far.
    const std::int64_t victim = create("main", "victim", "600");
    const std::int64_t q1 = create("main", "q1"), o1 = create("b1", "o1");
    const std::int64_t q2 = create("main", "q2");
    ASSERT_TRUE(eventually([&] { return scriptPid(victim) > 0; }));

    auto stopped = std::async(std::launch::async, [&] { return service_->Stop(sig); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the stop waited for the running build";
    const proc::WaitResult end = stopped.get();
    EXPECT_TRUE(end.status.Exited()) << end.status.String();
    EXPECT_EQ(end.status.ExitCode(), 0);
    EXPECT_FALSE(Alive(scriptPid(victim)));
    EXPECT_THAT(serviceLog(), HasSubstr("vornake: stopped by signal " + proc::SignalName(sig)));
    EXPECT_EQ(integrity(dbFile()), "ok");
    auto byId = rows(dbFile());
    EXPECT_EQ(byId[victim]["status"], "failed");
    EXPECT_EQ(byId[victim]["artifact_dir"], "");
    EXPECT_EQ(lines(buildLog(victim)).back(), kStoppedLine);
    for (auto id : {q1, q2, o1}) EXPECT_EQ(byId[id]["status"], "queued") << id;

    startService();
    expectEverythingRuns(victim, {q1, q2}, {o1}, "main");
    service_.reset();
  }
}

}  // namespace
}  // namespace farm
