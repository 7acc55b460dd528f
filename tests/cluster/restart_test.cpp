// Builds that outlive the service: with the Slurm executor, a kill -9 or an
// orderly stop of the real binary leaves the build's job running on the
// cluster, and the next start takes the build up again; it ends as the job
// ends, artifacts collected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "cluster/cluster.h"
#include "net/url.h"
#include "support/envelope.h"
#include "support/files.h"
#include "support/git.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::ReadFile;

// Sleeps for $1 seconds, then leaves an output.
const char* const kScript = R"SH(#!/bin/sh
echo "job $SLURM_JOB_ID"
sleep "$1"
mkdir -p build_output
echo done > build_output/fw.bin
)SH";

// Each test works under its own temporary root with an isolated home and a script repository,
// starting the service as a separate process and querying it over HTTP and through its files.
class OutlivingBuilds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!clustertest::ClusterConfigured())
      GTEST_SKIP() << "no cluster: SLURM_CONF is not set (scripts/slurm-up)";
    // The root is named by the process id, so test binaries running side by side get separate
    // roots. The remove_all clears whatever a run that had the same pid left behind.
    root_ = fs::temp_directory_path() / ("vornake-cluster-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    testsupport::IsolateHome(root_ / "home");
    testsupport::InitScriptRepo(root_ / "repos" / "fw", kScript, "Firmware");
  }
  void TearDown() override {
    service_.reset();
    fs::remove_all(root_);
  }

  void startService() {
    // The old instance is released before the new one is built over the same root_, so a restart
    // finds the work directory, running notes and logs the stopped service left.
    service_.reset();
    // The service uses the Slurm executor with a 200ms poll, and its log goes under root_, where
    // the test later looks for the reattach message.
    service_ = std::make_unique<testsupport::Service>(
        root_, testsupport::BaseConf(root_) + "executor: slurm\nslurm:\n  poll: 200ms\nlogging:\n  path: " +
                   (root_ / "log").string() + "\n");
  }

  testsupport::Envelope call(const std::string& method, const std::string& target,
                             const std::string& body = "") {
    testsupport::Request r;
    r.method = method;
    r.target = target;
    if (!body.empty()) r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = body;
    return testsupport::ParseEnvelope(testsupport::Fetch(static_cast<std::uint16_t>(service_->Port()), r));
  }
  std::int64_t create(const std::string& seconds) {
    auto e = call("POST", "/api/builds", "repo=fw&branch=main&commit=main&args=" + seconds);
    EXPECT_EQ(e.code(), 200) << e.body;
    // A refused create yields id 0 after recording the failure, so the later waits fail on a build
    // that does not exist instead of reading a missing member.
    return e.code() == 200 ? e.data()["id"].GetInt64() : 0;
  }
  std::string status(std::int64_t id) {
    auto e = call("GET", "/api/builds/" + std::to_string(id));
    // A failed call yields an empty status, so polling keeps going instead of stopping on an
    // error.
    return e.code() == 200 ? e.data()["status"].GetString() : "";
  }
  static bool eventually(const std::function<bool()>& pred) {
    // Two minutes leaves room for the job to wait in the queue and for the six-second script.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // The job id the build's running note holds once it was submitted.
  std::string noteJobId(std::int64_t id) {
    const std::string note = ReadFile(root_ / "work" / "running" / std::to_string(id));
    const auto at = note.find("job_id=");
    if (at == std::string::npos) return "";
    // Takes the text between "job_id=" and the next newline: for "x\njob_id=42\n", at is 2 and the
    // result is substr(9, 2), "42". "job_id=\n" gives "", which the waits treat as not yet
    // submitted.
    return note.substr(at + 7, note.find('\n', at) - at - 7);
  }
  std::string buildLog(std::int64_t id) {
    return ReadFile(root_ / "work" / "logs" / (std::to_string(id) + ".log"));
  }

  fs::path root_;
  std::unique_ptr<testsupport::Service> service_;
};

TEST_F(OutlivingBuilds, AKilledOrStoppedServiceTakesItsBuildsUpAgain) {
  // Both kinds of stop run in one test, and each round starts a new service over the same root.
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "kill -9" : "SIGTERM");
    startService();
    const std::int64_t id = create("6");
    std::string job;
    // The stop comes only after the note holds a job id, so it falls after submission and not
    // during it.
    ASSERT_TRUE(eventually([&] { return !(job = noteJobId(id)).empty(); }));
    service_->Stop(sig);
    // The job goes on without the service.
    EXPECT_THAT(clustertest::Slurm({"squeue", "--noheader", "--jobs=" + job, "--format=%T"}),
                ::testing::AnyOf(HasSubstr("RUNNING"), HasSubstr("PENDING")));

    startService();
    // Right after the restart the build is still running: being taken up again did not end it.
    EXPECT_EQ(status(id), "running");
    std::string s;
    ASSERT_TRUE(eventually([&] { return (s = status(id)) != "running"; }));
    EXPECT_EQ(s, "success") << buildLog(id);
    auto artifacts = call("GET", "/api/builds/" + std::to_string(id) + "/artifacts");
    EXPECT_THAT(artifacts.body, HasSubstr("fw.bin"));
    EXPECT_THAT(buildLog(id), HasSubstr("job " + job));
    // The service's log file proves it found the build's job again by its id, rather than
    // submitting a new one.
    EXPECT_THAT(ReadFile(root_ / "log" / "log"), HasSubstr("watching its cluster job " + job));
  }
}

}  // namespace
