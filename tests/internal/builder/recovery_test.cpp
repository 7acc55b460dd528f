// What a build leaves behind when it is stopped, crashes or meets a database
// it cannot write: worktrees that repair themselves, status writes that wait
// for the database, an orderly stop, and the settling of a dead service's
// leftovers at the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "internal/builder/runrecord.h"
#include "support/processes.h"
#include "support/sqlite_lock.h"

namespace buildtest {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Alive;
using testsupport::ExclusiveLock;
using testsupport::ReadPid;

// Leaves an output directory named after its first argument.
const char* const kOutputScript = R"SH(#!/bin/sh
mkdir -p build_output
echo "$1" > "build_output/$1.txt"
)SH";

// Writes its pid to $1, then waits for the file $2 (up to a minute).
const std::string kWaitingScript = "#!/bin/sh\necho $$ > \"$1\"\n" + awaitFile("$2") +
                                   "mkdir -p build_output\necho done > build_output/done.txt\n";

class Recovery : public BuildHost {
 protected:
  // The service in a process of its own (builder_crash_host), running the
  // queued tasks of this host's work directory until it is killed; killed at
  // the latest when the test ends.
  struct ServiceProcess {
    proc::Child child;
    ~ServiceProcess() {
      child.Kill(SIGKILL);
      child.Wait();
    }
  };
  // `env` is added to the service's environment.
  ServiceProcess startServiceProcess(const std::vector<std::string>& env = {}) {
    proc::SpawnOptions o;
    const fs::path binary = fs::read_symlink("/proc/self/exe").parent_path() / "builder_crash_host";
    o.argv = {binary.string(), repos().string(), work().string()};
    o.cwd = dir_.string();
    o.in = proc::Stream::Null();
    o.newProcessGroup = true;
    o.extraEnv = env;
    auto [service, err] = proc::Spawn(o);
    EXPECT_FALSE(err) << err.Message();
    return {std::move(service)};
  }
  // Kills the service process alone, as a crash does: what it started lives on.
  static void crash(ServiceProcess& service) {
    service.child.Kill(SIGKILL);
    EXPECT_EQ(service.child.Wait().status.Signal(), SIGKILL);
  }
  // Opens the database as the next start of the service does.
  void settle() {
    db_ = vornake::db::Open(work().string(), [&](sqon::Operator& d) {
      return vornake::builder::SettleLeftovers(work().string(), d);
    });
  }
  std::string note(std::int64_t id) { return ReadFile(work() / "running" / std::to_string(id)); }

  fs::path adminDir(const std::string& repo, const std::string& branch) {
    const std::string wanted = (work() / "builds" / repo / branch / ".git").string();
    for (const auto& e : fs::directory_iterator(repos() / repo / ".git" / "worktrees")) {
      std::string named;
      std::getline(std::ifstream(e.path() / "gitdir"), named);
      if (named == wanted) return e.path();
    }
    return {};
  }
};

TEST_F(Recovery, DamagedWorktreeIsRepairedAndTheBuildGoesOn) {
  struct Case {
    std::string name;
    std::function<void(Recovery&, const fs::path& worktree, const fs::path& admin)> damage;
    std::string logged;
  };
  const Case cases[] = {
      {"index lock of a killed git",
       [](Recovery&, const fs::path&, const fs::path& admin) { WriteFile(admin / "index.lock", ""); },
       "已删除残留的锁文件"},
      {"HEAD lock and an unfinished add",
       [](Recovery&, const fs::path&, const fs::path& admin) {
         WriteFile(admin / "HEAD.lock", "");
         WriteFile(admin / "locked", "initializing\n");
       },
       "worktree 已损坏（创建未完成），重新创建"},
      {"directory removed by hand",
       [](Recovery&, const fs::path& wt, const fs::path&) { fs::remove_all(wt); },
       "worktree 目录已不存在，已清除其登记"},
      {"directory emptied by hand",
       [](Recovery&, const fs::path& wt, const fs::path&) {
         for (const auto& e : fs::directory_iterator(wt)) fs::remove_all(e.path());
       },
       "worktree 已损坏（目录为空），重新创建"},
      {".git file removed", [](Recovery&, const fs::path& wt, const fs::path&) { fs::remove(wt / ".git"); },
       "worktree 已损坏（缺少 .git 文件），重新创建"},
      {"registration removed",
       [](Recovery&, const fs::path&, const fs::path& admin) { fs::remove_all(admin); },
       "worktree 已损坏（未在仓库中登记），重新创建"},
      {"git refuses to check out",
       [](Recovery&, const fs::path&, const fs::path& admin) { WriteFile(admin / "HEAD", "garbage\n"); },
       "worktree 无法检出，重新创建"},
  };
  makeRepo("fw", {{"mkimg.sh", kOutputScript, kExec}});
  start(1);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string branch = "b" + std::to_string(++n);
    git(repos() / "fw", {"branch", branch, "main"});
    const std::int64_t first = submit({"fw", branch, "", "first"});
    ASSERT_EQ(finished(first).Str("status"), "success") << buildLog(first);
    const fs::path worktree = work() / "builds" / "fw" / branch;
    const fs::path admin = adminDir("fw", branch);
    ASSERT_FALSE(admin.empty());
    c.damage(*this, worktree, admin);

    const std::int64_t second = submit({"fw", branch, "", "second"});
    const sqon::Record r = finished(second);
    EXPECT_EQ(r.Str("status"), "success") << buildLog(second);
    EXPECT_THAT(buildLog(second), HasSubstr("# " + c.logged));
    EXPECT_TRUE(fs::exists(work() / r.Str("artifact_dir") / "second.txt"));
    // The next build needs no repair.
    const std::int64_t third = submit({"fw", branch, "", "third"});
    EXPECT_EQ(finished(third).Str("status"), "success") << buildLog(third);
    EXPECT_THAT(buildLog(third), Not(HasSubstr("重新创建")));
  }
}

TEST_F(Recovery, FinalWriteWaitsForALockedDatabase) {
  makeRepo("fw", {{"mkimg.sh", kWaitingScript, kExec}});
  start(1);
  const fs::path pidFile = dir_ / "pid", gate = dir_ / "gate";
  const std::int64_t id = submit({"fw", "main", "", pidFile.string() + " " + gate.string()});
  waitStatus(id, "running");
  ASSERT_TRUE(eventually([&] { return fs::exists(pidFile); }));
  const std::string firstTryFailed =
      "build #" + std::to_string(id) + ": writing the final status failed (try 1)";
  {
    ExclusiveLock lock(work() / "vornake.db");
    WriteFile(gate, "");
    // The outcome is on disk before the first try of the final write, which
    // waits out the busy timeout: a service killed meanwhile leaves a success.
    const fs::path note = work() / "running" / std::to_string(id);
    ASSERT_TRUE(eventually([&] { return ReadFile(note).find("status=success\n") != std::string::npos; }));
    EXPECT_THAT(ReadFile(HostEnvironment::ServiceLog()), Not(HasSubstr(firstTryFailed)));
    // The build has ended: cancel and the manager answer as for a finished
    // task while the row still says running.
    ASSERT_TRUE(eventually([&] { return manager_->FinalOutcome(id).has_value(); }));
    EXPECT_EQ(manager_->FinalOutcome(id)->status, "success");
    const dyn::Error refused = manager_->Cancel(id);
    EXPECT_EQ(refused.Message(), "任务已结束（success），无法取消");
    // The next build of the branch does not wait for the write.
  }
  const sqon::Record r = finished(id);
  EXPECT_EQ(r.Str("status"), "success");
  EXPECT_TRUE(fs::exists(work() / r.Str("artifact_dir") / "done.txt"));
  // The row is final an instant before the manager forgets the outcome.
  EXPECT_TRUE(eventually([&] { return !manager_->FinalOutcome(id).has_value(); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(work() / "running" / std::to_string(id)); }));
  EXPECT_THAT(ReadFile(HostEnvironment::ServiceLog()), HasSubstr(firstTryFailed));
}

TEST_F(Recovery, StartThatCannotBeWrittenLeavesTheTaskQueued) {
  makeRepo("fw", {{"mkimg.sh", kOutputScript, kExec}});
  start(1);
  const std::int64_t id = insert({"fw", "main", "", "late"});
  {
    ExclusiveLock lock(work() / "vornake.db");
    manager_->Submit(id);
    EXPECT_TRUE(eventually([&] {
      return ReadFile(HostEnvironment::ServiceLog())
                 .find("build #" + std::to_string(id) + ": writing the start failed") != std::string::npos;
    }));
    EXPECT_EQ(manager_->Stop(), 0);
    manager_.reset();
  }
  // The log opened for the start is gone with it.
  EXPECT_EQ(row(id).Str("status"), "queued");
  EXPECT_EQ(row(id).Str("log_path"), "");
  EXPECT_FALSE(fs::exists(work() / "logs" / (std::to_string(id) + ".log")));
  start(1).Resume();
  const sqon::Record r = finished(id);
  EXPECT_EQ(r.Str("status"), "success");
  EXPECT_EQ(r.Str("log_path"), "logs/" + std::to_string(id) + ".log");
  EXPECT_TRUE(fs::exists(work() / r.Str("artifact_dir") / "late.txt"));
}

TEST_F(Recovery, StopFailsRunningBuildsAndKeepsQueuedOnes) {
  makeRepo("fw", {{"mkimg.sh", kWaitingScript, kExec}});
  git(repos() / "fw", {"branch", "other", "main"});
  start(2);
  const fs::path pidFile = dir_ / "pid", gate = dir_ / "never";
  const std::int64_t running = submit({"fw", "main", "", pidFile.string() + " " + gate.string()});
  const std::int64_t queued = submit({"fw", "main", "", pidFile.string() + " " + gate.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(pidFile); }));
  const pid_t script = ReadPid(pidFile);

  EXPECT_EQ(manager_->Stop(), 1);
  EXPECT_FALSE(Alive(script));
  const sqon::Record r = row(running);
  EXPECT_EQ(r.Str("status"), "failed");
  EXPECT_EQ(r.Str("artifact_dir"), "");
  EXPECT_THAT(lines(buildLog(running)).back(), "# " + std::string(vornake::builder::StopLogLine));
  EXPECT_EQ(row(queued).Str("status"), "queued");
  // Submissions after a stop start nothing.
  const std::int64_t late = submit({"fw", "other"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(row(late).Str("status"), "queued");
  EXPECT_FALSE(fs::exists(work() / "running" / std::to_string(running)));
}

// The first place on PATH holding an executable named `name`.
fs::path onPath(const std::string& name) {
  std::stringstream path(std::getenv("PATH"));
  for (std::string dir; std::getline(path, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A service killed while a git command of a build works in the repository
// (git -C <repo> worktree add, held by a git in front of the real one): the
// next start kills that git through its noted process group, since nothing of
// it works in the worktree, and the branch builds again.
TEST_F(Recovery, GitOfAKilledServiceIsKilledAtTheNextStart) {
  makeRepo("fw", {{"mkimg.sh", kOutputScript, kExec}});
  const fs::path git = onPath("git");
  ASSERT_FALSE(git.empty());
  const fs::path stubs = dir_ / "stubs", held = dir_ / "held-git";
  // Holds `worktree add` until killed (at most a minute), runs the rest.
  const std::string holding = "echo $$ > \"" + held.string() + "\"\n" + awaitFile((dir_ / "never").string());
  WriteFile(stubs / "git",
            "#!/bin/sh\ncase \"$*\" in *\"worktree add\"*)\n" + holding + ";;\nesac\nexec \"" + git.string() +
                "\" \"$@\"\n",
            kExec);
  const std::int64_t id = insert({"fw", "main", "", "victim"});
  ServiceProcess service = startServiceProcess({"PATH=" + stubs.string() + ":" + std::getenv("PATH")});
  ASSERT_TRUE(eventually([&] { return ReadPid(held) > 0; }));
  const pid_t heldGit = ReadPid(held);
  ASSERT_TRUE(eventually(
      [&] { return note(id).find("git_pgid=" + std::to_string(heldGit) + "\n") != std::string::npos; }));
  crash(service);
  ASSERT_TRUE(Alive(heldGit));  // left behind, working in the repository

  settle();
  EXPECT_FALSE(Alive(heldGit));
  EXPECT_EQ(row(id).Str("status"), "failed");
  EXPECT_THAT(buildLog(id), EndsWith(std::string(vornake::db::RepairedLogLine)));
  EXPECT_FALSE(fs::exists(work() / "running" / std::to_string(id)));
  start(1);
  const std::int64_t next = submit({"fw", "main", "", "next"});
  const sqon::Record r = finished(next);
  EXPECT_EQ(r.Str("status"), "success") << buildLog(next);
  EXPECT_TRUE(fs::exists(work() / r.Str("artifact_dir") / "next.txt"));
}

// A service killed while the final write of a build that succeeded waits for
// the locked database: the next start takes the outcome from the build's
// note, so the build stays a success with its artifacts.
TEST_F(Recovery, SuccessOfAServiceKilledBeforeItsFinalWriteIsKept) {
  makeRepo("fw", {{"mkimg.sh", kWaitingScript, kExec}});
  const fs::path pidFile = dir_ / "pid", gate = dir_ / "gate";
  const std::int64_t id = insert({"fw", "main", "", pidFile.string() + " " + gate.string()});
  ServiceProcess service = startServiceProcess();
  ASSERT_TRUE(eventually([&] { return fs::exists(pidFile); }));
  {
    ExclusiveLock lock(work() / "vornake.db");
    WriteFile(gate, "");
    ASSERT_TRUE(eventually([&] { return note(id).find("status=success\n") != std::string::npos; }));
    crash(service);
  }
  EXPECT_EQ(row(id).Str("status"), "running");

  settle();
  const sqon::Record r = row(id);
  EXPECT_EQ(r.Str("status"), "success");
  EXPECT_TRUE(fs::exists(work() / r.Str("artifact_dir") / "done.txt"));
  EXPECT_THAT(buildLog(id), Not(HasSubstr(vornake::db::RepairedLogLine)));
  EXPECT_FALSE(fs::exists(work() / "running" / std::to_string(id)));
}

// A dead service's leftovers: a script group still running, artifacts moved
// into place with no row pointing at them, an outcome never written.
TEST_F(Recovery, LeftoversOfADeadServiceAreSettledAtOpen) {
  namespace detail = vornake::builder::detail;
  makeRepo("fw", {{"mkimg.sh", kOutputScript, kExec}});
  const std::int64_t killedInScript = insert({"fw", "main"});
  const std::int64_t killedBeforeNoting = insert({"fw", "main"});
  const std::int64_t killedInCollection = insert({"fw", "main"});
  const std::int64_t killedBeforeFinalWrite = insert({"fw", "main"});
  const std::int64_t groupReused = insert({"fw", "main"});
  const std::int64_t queued = insert({"fw", "main"});
  for (auto id :
       {killedInScript, killedBeforeNoting, killedInCollection, killedBeforeFinalWrite, groupReused}) {
    sqon::Exec(*db_, "UPDATE builds SET status='running', log_path=? WHERE id=?",
               "logs/" + std::to_string(id) + ".log", id);
    WriteFile(work() / "logs" / (std::to_string(id) + ".log"), "# $ mkimg.sh \n");
  }
  // The orphaned script: a process group of its own that outlived its service.
  proc::SpawnOptions o;
  o.argv = {"sleep", "60"};
  o.in = proc::Stream::Null();
  o.newProcessGroup = true;
  auto [orphan, err] = proc::Spawn(o);
  ASSERT_FALSE(err);
  // A script started an instant before its group could be noted down: only
  // its working directory, the worktree, tells it apart.
  const fs::path worktree = work() / "builds" / "fw" / "main";
  fs::create_directories(worktree / "sub");
  o.cwd = (worktree / "sub").string();
  auto [unnoted, err2] = proc::Spawn(o);
  ASSERT_FALSE(err2);
  // A group whose id a dead build noted, now led by another process: its
  // leader started at another time than the one noted.
  o.cwd.clear();
  auto [stranger, err3] = proc::Spawn(o);
  ASSERT_FALSE(err3);
  const std::string boot = detail::CurrentBootId();
  const std::string moved = "artifacts/fw/main/202601010000_abc";
  const std::string done = "artifacts/fw/main/202601010001_abc";
  fs::create_directories(work() / moved);
  fs::create_directories(work() / done);
  detail::RunRecord inScript{killedInScript, orphan.Pid(), boot, "", "artifacts/x", ""};
  inScript.pgidStart = detail::ProcessStartTime(orphan.Pid());
  ASSERT_NE(inScript.pgidStart, 0u);
  ASSERT_FALSE(detail::WriteRunRecord(work().string(), inScript));
  detail::RunRecord reused{groupReused, stranger.Pid(), boot, "", "", ""};
  reused.pgidStart = detail::ProcessStartTime(stranger.Pid()) - 1;
  ASSERT_FALSE(detail::WriteRunRecord(work().string(), reused));
  ASSERT_FALSE(
      detail::WriteRunRecord(work().string(), {killedBeforeNoting, 0, boot, worktree.string(), "", ""}));
  ASSERT_FALSE(detail::WriteRunRecord(work().string(), {killedInCollection, 0, boot, "", moved, ""}));
  ASSERT_FALSE(
      detail::WriteRunRecord(work().string(), {killedBeforeFinalWrite, 0, boot, "", done, "success"}));

  db_ = vornake::db::Open(work().string(), [&](sqon::Operator& d) {
    return vornake::builder::SettleLeftovers(work().string(), d);
  });
  EXPECT_FALSE(Alive(orphan.Pid()));
  EXPECT_FALSE(Alive(unnoted.Pid()));
  EXPECT_TRUE(Alive(stranger.Pid()));
  stranger.Kill(SIGKILL);
  orphan.Wait();
  unnoted.Wait();
  stranger.Wait();

  struct Want {
    std::int64_t id;
    std::string status, artifactDir;
    bool repairedLine;
  };
  const Want wants[] = {
      {killedInScript, "failed", "", true},        {killedBeforeNoting, "failed", "", true},
      {killedInCollection, "failed", moved, true}, {killedBeforeFinalWrite, "success", done, false},
      {groupReused, "failed", "", true},           {queued, "queued", "", false},
  };
  for (const auto& w : wants) {
    const sqon::Record r = row(w.id);
    EXPECT_EQ(r.Str("status"), w.status) << w.id;
    EXPECT_EQ(r.Str("artifact_dir"), w.artifactDir) << w.id;
    EXPECT_EQ(r.Str("finished_at").empty(), w.status == "queued") << w.id;
    const bool repaired = buildLog(w.id).find(vornake::db::RepairedLogLine) != std::string::npos;
    EXPECT_EQ(repaired, w.repairedLine) << w.id;
  }
  EXPECT_TRUE(fs::is_empty(work() / "running"));

  // The queued task runs once the manager resumes.
  start(1).Resume();
  EXPECT_EQ(finished(queued).Str("status"), "success");
}

}  // namespace
}  // namespace buildtest
