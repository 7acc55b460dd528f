// Scheduling and cancellation: slots, branch locks, order, process trees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "fixture.h"

namespace buildtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Appends "<tag> start <ns>" and "<tag> end <ns>" to the file named by $1.
const char* const kRecordingScript = R"SH(#!/bin/sh
echo "$2 start $(date +%s%N)" >> "$1"
sleep 0.2
echo "$2 end $(date +%s%N)" >> "$1"
)SH";

// Waits (up to a minute) until the file named by $1 exists, then succeeds.
const std::string kGatedScript = "#!/bin/sh\necho started\n" + awaitFile("$1");

// Announces itself with the file $1 and waits for its partner's file $2:
// succeeds only when both builds run at the same time.
const std::string kRendezvousScript = "#!/bin/sh\ntouch \"$1\"\n" + awaitFile("$2");

struct Interval {
  std::string tag;
  long long start = 0, end = 0;
};

// The recorded runs, ordered by start.
std::vector<Interval> intervals(const fs::path& record) {
  std::map<std::string, Interval> byTag;
  for (const auto& l : lines(ReadFile(record))) {
    std::istringstream in(l);
    std::string tag, what;
    long long ns;
    in >> tag >> what >> ns;
    byTag[tag].tag = tag;
    (what == "start" ? byTag[tag].start : byTag[tag].end) = ns;
  }
  std::vector<Interval> out;
  for (auto& [_, iv] : byTag) out.push_back(iv);
  std::sort(out.begin(), out.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  return out;
}

void expectNoOverlap(const std::vector<Interval>& runs) {
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_LE(runs[i - 1].end, runs[i].start) << runs[i - 1].tag << " overlaps " << runs[i].tag;
  }
}

class Scheduling : public BuildHost {};

TEST_F(Scheduling, OneBranchRunsOneBuildAtATimeInSubmissionOrder) {
  makeRepo("fw", {{"mkimg.sh", kRecordingScript, kExec}});
  start(3);
  const fs::path record = dir_ / "record";
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(submit({"fw", "main", "", record.string() + " t" + std::to_string(i)}));
  for (auto id : ids) EXPECT_EQ(finished(id).Str("status"), "success") << buildLog(id);

  std::vector<Interval> runs = intervals(record);
  ASSERT_EQ(runs.size(), 4u);
  expectNoOverlap(runs);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(runs[i].tag, "t" + std::to_string(i));
}

TEST_F(Scheduling, DifferentBranchesAndRepositoriesRunSideBySide) {
  struct Case {
    std::string name;
    Task a, b;
  };
  fs::path one = makeRepo("one", {{"mkimg.sh", kRendezvousScript, kExec}});
  git(one, {"branch", "dev"});
  makeRepo("two", {{"mkimg.sh", kRendezvousScript, kExec}});
  const std::vector<Case> cases = {
      {"two branches of one repository", {"one", "main"}, {"one", "dev"}},
      {"one branch name in two repositories", {"one", "main"}, {"two", "main"}},
  };
  start(2);
  int n = 0;
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = (dir_ / ("meet" + std::to_string(n++))).string();
    c.a.args = tag + ".a " + tag + ".b";
    c.b.args = tag + ".b " + tag + ".a";
    std::int64_t ida = submit(c.a), idb = submit(c.b);
    EXPECT_EQ(finished(ida).Str("status"), "success") << buildLog(ida);
    EXPECT_EQ(finished(idb).Str("status"), "success") << buildLog(idb);
  }
}

TEST_F(Scheduling, OneSlotSerialisesAllBranches) {
  fs::path repo = makeRepo("fw", {{"mkimg.sh", kRecordingScript, kExec}});
  git(repo, {"branch", "b1"});
  git(repo, {"branch", "b2"});
  makeRepo("other", {{"mkimg.sh", kRecordingScript, kExec}});
  start(1);
  const fs::path record = dir_ / "record";
  const Task tasks[] = {{"fw", "main"}, {"fw", "b1"}, {"fw", "b2"}, {"other", "main"}};
  std::vector<std::int64_t> ids;
  int n = 0;
  for (Task t : tasks) {
    t.args = record.string() + " t" + std::to_string(n++);
    ids.push_back(submit(t));
  }
  for (auto id : ids) EXPECT_EQ(finished(id).Str("status"), "success") << buildLog(id);
  std::vector<Interval> runs = intervals(record);
  ASSERT_EQ(runs.size(), 4u);
  expectNoOverlap(runs);
}

TEST_F(Scheduling, TaskWaitingForABusyBranchLeavesItsSlotToOthers) {
  fs::path repo = makeRepo("fw", {{"mkimg.sh", kGatedScript, kExec}});
  git(repo, {"branch", "other"});
  start(2);
  const fs::path gate = dir_ / "gate";
  const std::int64_t first = submit({"fw", "main", "", gate.string()});
  waitStatus(first, "running");
  const std::int64_t second = submit({"fw", "main", "", gate.string()});
  const std::int64_t elsewhere = submit({"fw", "other", "", (dir_ / "open").string()});
  WriteFile(dir_ / "open", "");

  EXPECT_EQ(finished(elsewhere).Str("status"), "success");
  EXPECT_EQ(row(first).Str("status"), "running");
  EXPECT_EQ(row(second).Str("status"), "queued");
  WriteFile(gate, "");
  EXPECT_EQ(finished(first).Str("status"), "success");
  EXPECT_EQ(finished(second).Str("status"), "success");
}

TEST_F(Scheduling, RowDeletedBeforeItsTurnIsSkipped) {
  makeRepo("fw", {{"mkimg.sh", "#!/bin/sh\n", kExec}});
  start(1);
  const std::int64_t gone = insert({"fw", "main"});
  sqon::Exec(*db_, "DELETE FROM builds WHERE id=?", gone);
  manager_->Submit(gone);
  const std::int64_t next = submit({"fw", "main"});
  EXPECT_EQ(finished(next).Str("status"), "success");
  EXPECT_FALSE(fs::exists(work() / "logs" / (std::to_string(gone) + ".log")));
  EXPECT_FALSE(row(gone).Has("id"));
}

// A row the dispatcher cannot read (a column it reads is renamed away) is
// read again after a pause until it can be: the task is not dropped, and the
// task submitted after it still runs after it.
TEST_F(Scheduling, RowThatCannotBeReadIsReadAgain) {
  makeRepo("fw", {{"mkimg.sh", kRecordingScript, kExec}});
  start(1);
  const fs::path record = dir_ / "record";
  const std::int64_t first = insert({"fw", "main", "", record.string() + " first"});
  const std::int64_t second = insert({"fw", "main", "", record.string() + " second"});
  sqon::Exec(*db_, "ALTER TABLE builds RENAME COLUMN args TO args_aside");
  manager_->Submit(first);
  manager_->Submit(second);
  EXPECT_TRUE(eventually([&] {
    return ReadFile(HostEnvironment::ServiceLog())
               .find("build #" + std::to_string(first) + ": reading the task failed (try 2)") !=
           std::string::npos;
  }));
  EXPECT_EQ(row(first).Str("status"), "queued");
  sqon::Exec(*db_, "ALTER TABLE builds RENAME COLUMN args_aside TO args");
  EXPECT_EQ(finished(first).Str("status"), "success") << buildLog(first);
  EXPECT_EQ(finished(second).Str("status"), "success") << buildLog(second);
  const auto runs = intervals(record);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].tag, "first");
}

// The write that marks a build running names its log too: while the
// database refuses it, that task stays queued (holding its branch and slot)
// and names no log, and the other slot builds on. Once the write goes
// through, the task builds.
TEST_F(Scheduling, RefusedStartHoldsBackOnlyThatTask) {
  makeRepo("fw", {{"mkimg.sh", "#!/bin/sh\n", kExec}});
  git(repos() / "fw", {"branch", "other"});
  start(2);
  const std::int64_t doomed = insert({"fw", "main"});
  sqon::Exec(*db_,
             dyn::Sprintf("CREATE TRIGGER refuse_log BEFORE UPDATE OF log_path ON builds WHEN NEW.id=%d "
                          "BEGIN SELECT RAISE(ABORT, 'log path refused'); END",
                          doomed));
  manager_->Submit(doomed);
  const std::int64_t next = submit({"fw", "other"});
  EXPECT_EQ(finished(next).Str("status"), "success");
  EXPECT_TRUE(eventually([&] {
    return ReadFile(HostEnvironment::ServiceLog())
               .find("build #" + std::to_string(doomed) + ": writing the start failed") != std::string::npos;
  }));
  EXPECT_EQ(row(doomed).Str("status"), "queued");
  EXPECT_EQ(row(doomed).Str("log_path"), "");
  sqon::Exec(*db_, "DROP TRIGGER refuse_log");
  const sqon::Record r = finished(doomed);
  EXPECT_EQ(r.Str("status"), "success");
  EXPECT_EQ(r.Str("log_path"), "logs/" + std::to_string(doomed) + ".log");
}

// Builds yield the processor to the service: the script runs ten steps nicer
// than the process that started it (at most 19), and the service's own
// threads keep their priority.
TEST_F(Scheduling, BuildsRunNicerThanTheService) {
  makeRepo("fw", {{"mkimg.sh", "#!/bin/sh\nnice > \"$1\"\n", kExec}});
  start(1);
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  const fs::path seen = dir_ / "niceness";
  const std::int64_t id = submit({"fw", "main", "", seen.string()});
  ASSERT_EQ(finished(id).Str("status"), "success") << buildLog(id);
  EXPECT_EQ(ReadFile(seen), std::to_string(std::min(own + 10, 19)) + "\n");
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own);
}

class Cancelling : public BuildHost {};

TEST_F(Cancelling, QueuedTaskNeverStarts) {
  makeRepo("fw", {{"mkimg.sh", kGatedScript, kExec}});
  start(1);
  const fs::path gate = dir_ / "gate";
  const std::int64_t running = submit({"fw", "main", "", gate.string()});
  waitStatus(running, "running");
  const std::int64_t queued = submit({"fw", "main", "", gate.string()});

  EXPECT_FALSE(manager_->Cancel(queued));
  sqon::Record r = row(queued);
  EXPECT_EQ(r.Str("status"), "cancelled");
  EXPECT_FALSE(r.Str("finished_at").empty());
  // Its end is logged as every other end is.
  EXPECT_THAT(
      ReadFile(HostEnvironment::ServiceLog()),
      HasSubstr("build #" + std::to_string(queued) +
                " ended: cancelled in 0.0s (repo fw, branch main, commit " + r.Str("commit_hash") + ")"));

  WriteFile(gate, "");
  EXPECT_EQ(finished(running).Str("status"), "success");
  // The next task of the branch proves the cancelled one had its turn.
  const std::int64_t after = submit({"fw", "main", "", gate.string()});
  EXPECT_EQ(finished(after).Str("status"), "success");
  r = row(queued);
  EXPECT_EQ(r.Str("status"), "cancelled");
  EXPECT_EQ(r.Str("started_at"), "");
  EXPECT_EQ(r.Str("log_path"), "");
  EXPECT_FALSE(fs::exists(work() / "logs" / (std::to_string(queued) + ".log")));
}

// The script starts a child and a grandchild that would sleep for long, leaves
// an output directory and waits; every pid goes to the file named by $1.
const char* const kTreeScript = R"SH(#!/bin/sh
mkdir build_output
sleep 1000 &
echo $! >> "$1"
sh -c 'sleep 1000 & echo $! >> "$1"; wait' tree "$1" &
echo $! >> "$1"
echo $$ >> "$1"
wait
)SH";

TEST_F(Cancelling, RunningTaskLosesItsWholeProcessTree) {
  makeRepo("fw", {{"mkimg.sh", kTreeScript, kExec}});
  start(2);
  const fs::path pidFile = dir_ / "pids";
  const std::int64_t id = submit({"fw", "main", "", pidFile.string()});
  ASSERT_TRUE(eventually([&] { return lines(ReadFile(pidFile)).size() == 4; }));

  EXPECT_FALSE(manager_->Cancel(id));
  sqon::Record r = finished(id);
  EXPECT_EQ(r.Str("status"), "cancelled");
  EXPECT_FALSE(r.Str("finished_at").empty());
  EXPECT_TRUE(r.Find("artifact_dir")->IsNull());
  EXPECT_EQ(lines(buildLog(id)).back(), "# 编译已被取消");
  for (const auto& l : lines(ReadFile(pidFile))) {
    pid_t pid = std::stoi(l);
    EXPECT_EQ(::kill(pid, 0), -1) << "pid " << pid << " still exists";
    EXPECT_EQ(errno, ESRCH) << "pid " << pid;
  }
  // The cancelled build left its output directory; the next build removes it.
  EXPECT_TRUE(fs::exists(work() / "builds" / "fw" / "main" / "build_output"));
}

// Starts two processes that leave the script's process group, a setsid
// child and the orphan of a double fork in a session of its own (a make
// server, an emulator), notes their pids in $1, then waits forever when $2 is
// "wait" or ends at once.
const char* const kEscapingScript = R"SH(#!/bin/sh
setsid sleep 1000 &
echo $! >> "$1"
setsid sh -c 'sleep 1000 & echo $! >> "$0"' "$1" &
while [ "$(wc -l < "$1")" -lt 2 ]; do sleep 0.01; done
if [ "$2" = wait ]; then sleep 1000; fi
exit 0
)SH";

// Cancel and the build's own end both leave no process of the build, with a
// cgroup per build and with only the sweep of the build's marked descendants.
TEST_F(Cancelling, NothingABuildStartedOutlivesIt) {
  makeRepo("fw", {{"mkimg.sh", kEscapingScript, kExec}});
  struct Case {
    std::string name;
    bool cgroups;
    bool cancel;
  };
  const Case cases[] = {{"cgroup, cancel", true, true},
                        {"cgroup, normal end", true, false},
                        {"sweep only, cancel", false, true},
                        {"sweep only, normal end", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure_ = [&](Config& cfg) { cfg.Cgroups = c.cgroups; };
    start(1);
    const fs::path pidFile = dir_ / ("escaped-" + std::to_string(&c - cases));
    const std::int64_t id = submit({"fw", "main", "", pidFile.string() + (c.cancel ? " wait" : " end")});
    if (c.cancel) {
      ASSERT_TRUE(eventually([&] { return lines(ReadFile(pidFile)).size() == 2; }));
      EXPECT_FALSE(manager_->Cancel(id));
    }
    EXPECT_EQ(finished(id).Str("status"), c.cancel ? "cancelled" : "success") << buildLog(id);
    const auto pids = lines(ReadFile(pidFile));
    ASSERT_EQ(pids.size(), 2u);
    for (const auto& l : pids) {
      const pid_t pid = std::stoi(l);
      EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << "pid " << pid;
    }
    manager_.reset();
  }
}

// A git step that hangs (a post-checkout hook that never returns stands in
// for a submodule fetch from an unreachable host): a cancel kills git and
// everything below it at once, the task ends cancelled and the script never
// runs; with no cancel, the git time limit ends the build as failed. Either
// way no process of the step is left. The cancel is tried under a 10-minute
// limit, so a cancel that waited for the limit would miss finished()'s
// deadline.
TEST_F(Cancelling, AHungGitStepIsEndedByCancelOrByItsTimeLimit) {
  fs::path repo = makeRepo("fw", {{"mkimg.sh", "#!/bin/sh\necho script started\ntouch \"$1\"\n", kExec}});
  const fs::path inGit = dir_ / "in-git", pids = dir_ / "hook-pids", scriptRan = dir_ / "script-ran";
  WriteFile(repo / ".git" / "hooks" / "post-checkout",
            "#!/bin/sh\nsleep 1000 &\necho $! >> '" + pids.string() + "'\necho $$ >> '" + pids.string() +
                "'\ntouch '" + inGit.string() + "'\nwait\n",
            kExec);
  start(1);
  auto noneLeft = [&] {
    for (const auto& l : lines(ReadFile(pids))) {
      const pid_t pid = std::stoi(l);
      EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << "pid " << pid;
    }
    fs::remove(pids);
    fs::remove(inGit);
  };

  const std::int64_t cancelled = submit({"fw", "main", "", scriptRan.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(inGit); }));
  EXPECT_FALSE(manager_->Cancel(cancelled));
  EXPECT_EQ(finished(cancelled).Str("status"), "cancelled");
  EXPECT_EQ(lines(buildLog(cancelled)).back(), "# 编译已被取消");
  EXPECT_THAT(buildLog(cancelled), Not(HasSubstr("# $ mkimg.sh")));
  noneLeft();

  gitTimeout_ = std::chrono::seconds(2);
  start(1);
  const std::int64_t timedOut = submit({"fw", "main", "", scriptRan.string()});
  EXPECT_EQ(finished(timedOut).Str("status"), "failed");
  EXPECT_THAT(buildLog(timedOut), HasSubstr("执行超时（2s），已终止"));
  noneLeft();
  EXPECT_FALSE(fs::exists(scriptRan));
}

TEST_F(Cancelling, RefusalsNameTheReason) {
  makeRepo("fw", {{"mkimg.sh", "#!/bin/sh\n", kExec}});
  start(1);
  const std::int64_t done = submit({"fw", "main"});
  ASSERT_EQ(finished(done).Str("status"), "success");

  dyn::Error err = manager_->Cancel(done);
  EXPECT_EQ(err.Message(), "任务已结束（success），无法取消");
  err = manager_->Cancel(done + 1000);
  EXPECT_EQ(err.Message(), "任务不存在");

  const std::int64_t queued = insert({"fw", "main"});  // never submitted
  EXPECT_FALSE(manager_->Cancel(queued));
  EXPECT_EQ(manager_->Cancel(queued).Message(), "任务已结束（cancelled），无法取消");
}

}  // namespace
}  // namespace buildtest
