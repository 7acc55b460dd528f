// The Slurm executor against the real one-node cluster: scripts run as batch
// jobs, end as their jobs end (exit codes, time limits, refusals, cancels),
// and builds survive a controller that goes away and a note whose job id the
// cluster has given to another job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/cluster.h"
#include "internal/builder/fixture.h"
#include "internal/builder/runrecord.h"
#include "support/processes.h"

namespace buildtest {
namespace {

using ::testing::HasSubstr;

// $1 names what to do: "ok" (leave an output and the cache's path), "fail"
// (exit 3), "sleep N", "escape <pidfile>" (start a setsid child and a
// double-forked orphan, note their pids, then wait).
const char* const kScript = R"SH(#!/bin/sh
echo "on $(hostname) as job $SLURM_JOB_ID for task $VORNAKE_TASK_ID"
case "$1" in
  ok) mkdir -p build_output; echo image > build_output/fw.bin; echo "$VORNAKE_CACHE_DIR" > build_output/cache ;;
  fail) exit 3 ;;
  sleep) sleep "$2"; mkdir -p build_output; echo late > build_output/late.txt ;;
  escape)
    setsid sleep 1000 &
    echo $! >> "$2"
    setsid sh -c 'sleep 1000 & echo $! >> "$0"' "$2" &
    sleep 1000 ;;
esac
)SH";

class Cluster : public BuildHost {
 protected:
  void SetUp() override {
    if (!clustertest::ClusterConfigured())
      GTEST_SKIP() << "no cluster: SLURM_CONF is not set (scripts/slurm-up)";
    BuildHost::SetUp();
    const fs::path repo = makeRepo("fw", {{"mkimg.sh", kScript, kExec}});
    git(repo, {"branch", "b"});
    git(repo, {"branch", "c"});
    configure_ = [this](Config& cfg) {
      cfg.Executor = "slurm";
      cfg.Slurm = slurm_;
      cfg.CacheDir = (dir_ / "cache").string();
    };
    slurm_.Poll = std::chrono::milliseconds(200);
  }

  vornake::builder::SlurmConfig slurm_;
};

TEST_F(Cluster, ScriptsEndAsTheirJobsEnd) {
  start(2);
  const std::int64_t ok = submit({"fw", "main", "", "ok"});
  const std::int64_t fail = submit({"fw", "b", "", "fail"});
  sqon::Record r = finished(ok);
  EXPECT_EQ(r.Str("status"), "success") << buildLog(ok);
  EXPECT_THAT(buildLog(ok), HasSubstr("for task " + std::to_string(ok)));
  const fs::path artifacts = work() / r.Str("artifact_dir");
  EXPECT_EQ(ReadFile(artifacts / "fw.bin"), "image\n");
  EXPECT_EQ(ReadFile(artifacts / "cache"), (dir_ / "cache" / "fw").string() + "\n");
  EXPECT_TRUE(fs::is_directory(dir_ / "cache" / "fw"));

  EXPECT_EQ(finished(fail).Str("status"), "failed");
  EXPECT_THAT(buildLog(fail), HasSubstr("\n# 编译脚本退出: exit status 3\n"));
  // Nothing of an ended build is left in the work directory's notes.
  EXPECT_FALSE(fs::exists(work() / "running" / std::to_string(ok)));
  EXPECT_FALSE(fs::exists(work() / "logs" / (std::to_string(ok) + ".exit")));
}

TEST_F(Cluster, CancelEndsTheJobAndEverythingItStarted) {
  start(1);
  const fs::path pids = dir_ / "escaped";
  const std::int64_t id = submit({"fw", "main", "", "escape " + pids.string()});
  ASSERT_TRUE(eventually([&] { return lines(ReadFile(pids)).size() == 2; }));
  EXPECT_FALSE(manager_->Cancel(id));
  EXPECT_EQ(finished(id).Str("status"), "cancelled");
  EXPECT_EQ(lines(buildLog(id)).back(), "# 编译已被取消");
  for (const auto& l : lines(ReadFile(pids))) {
    const pid_t pid = std::stoi(l);
    EXPECT_TRUE(eventually([&] { return !testsupport::Alive(pid); })) << "pid " << pid;
  }
}

vornake::builder::SlurmJobOptions options(std::string partition, std::vector<std::string> extra) {
  vornake::builder::SlurmJobOptions o;
  o.Partition = std::move(partition);
  o.Extra = std::move(extra);
  return o;
}

TEST_F(Cluster, SubmissionsTheClusterRefusesFailWithItsMessage) {
  struct Case {
    std::string name;
    vornake::builder::SlurmJobOptions options;
    std::string message;
  };
  const Case cases[] = {
      {"unknown partition", options("nosuch", {}), "invalid partition"},
      {"an option sbatch does not know", options("", {"--no-such-option"}), "unrecognized option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slurm_.Defaults = c.options;
    start(1);
    const std::int64_t id = submit({"fw", "main", "", "ok"});
    EXPECT_EQ(finished(id).Str("status"), "failed");
    EXPECT_THAT(buildLog(id), HasSubstr("# 启动编译脚本失败: "));
    EXPECT_THAT(buildLog(id), HasSubstr(c.message));
    manager_.reset();
  }
}

// Slurm counts time limits in minutes: this test waits one out.
TEST_F(Cluster, ATimeLimitEndsTheBuildFailedWithSlurmsReason) {
  slurm_.Repos["fw"].TimeMinutes = 1;
  start(1);
  const std::int64_t id = submit({"fw", "main", "", "sleep 1000"});
  EXPECT_EQ(finished(id).Str("status"), "failed");
  EXPECT_THAT(buildLog(id), HasSubstr("TIMEOUT"));
}

// A note whose job id the cluster has since given to another job (its state
// lost and ids counted afresh): the build is lost, the other job untouched.
TEST_F(Cluster, ANoteWhoseJobIdNamesAnotherJobIsLost) {
  const std::string other = clustertest::Slurm(
      {"sbatch", "--parsable", "--job-name=someone-else", "--output=/dev/null", "--wrap=sleep 300"});
  const std::string otherId = other.substr(0, other.find_first_of(";\n"));
  ASSERT_FALSE(otherId.empty());
  const std::int64_t id = insert({"fw", "main", "", "ok"});
  sqon::Exec(*db_, "UPDATE builds SET status='running', started_at=?, log_path=? WHERE id=?",
             vornake::db::Now(), "logs/" + std::to_string(id) + ".log", id);
  WriteFile(work() / "logs" / (std::to_string(id) + ".log"), "# $ mkimg.sh ok\n");
  vornake::builder::detail::RunRecord note;
  note.id = id;
  note.worktree = (work() / "builds" / "fw" / "main").string();
  note.executor = "slurm";
  note.jobId = otherId;
  note.jobName = "vornake-" + std::to_string(id);
  ASSERT_FALSE(vornake::builder::detail::WriteRunRecord(work().string(), note));

  db_.reset();
  std::vector<std::int64_t> kept;
  db_ = vornake::db::Open(work().string(), [&](sqon::Operator& d) {
    kept = vornake::builder::SettleLeftovers(work().string(), d, "slurm");
    return kept;
  });
  ASSERT_EQ(kept, std::vector<std::int64_t>{id});
  EXPECT_EQ(row(id).Str("status"), "running");
  start(1).Reattach(kept);
  EXPECT_EQ(finished(id).Str("status"), "failed");
  EXPECT_THAT(buildLog(id), HasSubstr("lost by the cluster"));
  EXPECT_THAT(clustertest::Slurm({"squeue", "--noheader", "--jobs=" + otherId, "--format=%T"}),
              ::testing::AnyOf(HasSubstr("RUNNING"), HasSubstr("PENDING")));
  clustertest::Slurm({"scancel", otherId});
}

// While the controller is away no build is failed, not even one whose
// submission falls into the outage; once it is back every build ends as its
// job did.
TEST_F(Cluster, AControllerAwayForTwentySecondsFailsNoBuild) {
  start(3);
  const std::int64_t first = submit({"fw", "main", "", "sleep 5"});
  const std::int64_t second = submit({"fw", "b", "", "sleep 10"});
  auto submitted = [&](std::int64_t id) {
    const std::string note = ReadFile(work() / "running" / std::to_string(id));
    return note.find("job_id=") != std::string::npos && note.find("job_id=\n") == std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return submitted(first) && submitted(second); }));
  clustertest::StopController();
  const std::int64_t third = submit({"fw", "c", "", "sleep 1"});
  const auto away = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - away < std::chrono::seconds(20)) {
    for (std::int64_t id : {first, second}) EXPECT_EQ(row(id).Str("status"), "running") << buildLog(id);
    EXPECT_NE(row(third).Str("status"), "failed") << buildLog(third);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(clustertest::StartCluster());
  for (std::int64_t id : {first, second, third}) {
    sqon::Record r = finished(id);
    EXPECT_EQ(r.Str("status"), "success") << buildLog(id);
    EXPECT_TRUE(fs::exists(work() / r.Str("artifact_dir") / "late.txt")) << buildLog(id);
  }
}

}  // namespace
}  // namespace buildtest
