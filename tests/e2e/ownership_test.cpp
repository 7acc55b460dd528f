// The service as the packaged unit runs it on a team's host: a system user
// of its own, beside a repository root that another user (root) owns.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/url.h"
#include "proc/proc.h"
#include "support/envelope.h"
#include "support/files.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ReadFile;

constexpr const char* kUser = "vornake-e2e";
// The group that may write the repository's worktree registrations.
constexpr const char* kWriters = "vornake-e2e-writers";

void admin(const std::vector<std::string>& argv) {
  proc::SpawnOptions o;
  o.argv = argv;
  o.in = proc::Stream::Null();
  const proc::Result r = proc::Run(o);
  ASSERT_TRUE(!r.error && r.status.Success()) << argv[0] << ": " << r.err << r.error.Message();
}

class OtherOwner : public ::testing::Test {
 protected:
  // The service's user and the writers' group, made when the host lacks them.
  static void SetUpTestSuite() {
    if (::getgrnam(kWriters) == nullptr) admin({"groupadd", "--system", kWriters});
    if (::getpwnam(kUser) == nullptr)
      admin(
          {"useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin", kUser});
  }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the test makes users and changes owners";
    const passwd* pw = ::getpwnam(kUser);
    const group* gr = ::getgrnam(kWriters);
    ASSERT_TRUE(pw != nullptr && gr != nullptr);
    uid_ = pw->pw_uid, gid_ = pw->pw_gid, writers_ = gr->gr_gid;
    fs::permissions(dir(), fs::perms(0755));
    testsupport::IsolateHome(dir() / "home");
    // Everything of the repository root is root's, readable by all.
    testsupport::InitScriptRepo(repo(), "#!/bin/sh\nmkdir -p build_output\nid -un > build_output/who\n",
                                "Firmware");
    worktrees_ = repo() / ".git" / "worktrees";
    fs::create_directories(worktrees_);
    ASSERT_EQ(::chown(worktrees_.c_str(), 0, writers_), 0);
    fs::permissions(worktrees_, fs::perms(02775));
  }

  fs::path dir() const { return temp_.path(); }
  fs::path repo() const { return dir() / "repos" / "fw"; }

  // Starts the service as kUser, in the writers' group or not, on a work
  // directory of its own.
  void startAs(bool writer, const std::string& name) {
    work_ = dir() / name;
    fs::create_directories(work_);
    ASSERT_EQ(::chown(work_.c_str(), uid_, gid_), 0);
    std::vector<std::string> launcher = {"setpriv", "--reuid=" + std::to_string(uid_),
                                         "--regid=" + std::to_string(gid_)};
    launcher.push_back(writer ? "--groups=" + std::to_string(writers_) : "--clear-groups");
    launcher.push_back("--");
    service_ = std::make_unique<testsupport::Service>(
        dir(),
        "repo: " + (dir() / "repos").string() + "\nworkdir: " + work_.string() +
            "\nlogging:\n  path: " + (work_ / "log").string() + "\n",
        false, launcher);
  }
  std::string serviceLog() const { return ReadFile(work_ / "log" / "log"); }

  // A GET, or a POST of the form `form`.
  testsupport::Envelope call(const std::string& target, const std::string& form = "") {
    const testsupport::Request r{
        .method = form.empty() ? "GET" : "POST",
        .target = target,
        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
        .body = form,
    };
    return testsupport::ParseEnvelope(testsupport::Fetch(static_cast<std::uint16_t>(service_->Port()), r));
  }

  testsupport::TempDir temp_{"vornake-owner"};
  fs::path worktrees_, work_;
  uid_t uid_ = 0;
  gid_t gid_ = 0, writers_ = 0;
  std::unique_ptr<testsupport::Service> service_;
};

// In the writers' group the service lists branches and builds, although git
// would call the repository's ownership dubious; no configuration file of
// git's is written for it.
TEST_F(OtherOwner, BuildsWithWriteAccessToTheWorktreeRegistrations) {
  startAs(true, "work-writer");
  const auto branches = call("/api/repos/fw/branches");
  EXPECT_EQ(branches.code(), 200) << branches.body;

  const auto created = call("/api/builds", "repo=fw&branch=main&commit=main");
  ASSERT_EQ(created.code(), 200) << created.body;
  const std::string id = std::to_string(created.data()["id"].GetInt64());
  std::string status;
  for (int i = 0; i < 6000 && status != "success" && status != "failed"; ++i) {
    const auto task = call("/api/builds/" + id);
    status = task.code() == 200 ? task.data()["status"].GetString() : "";
    if (status != "success" && status != "failed") usleep(10'000);
  }
  ASSERT_EQ(status, "success") << ReadFile(work_ / "logs" / (id + ".log"));
  std::string who;
  for (const auto& f : fs::recursive_directory_iterator(work_ / "artifacts")) {
    if (f.path().filename() == "who") who = ReadFile(f.path());
  }
  EXPECT_EQ(who, std::string(kUser) + "\n");
  EXPECT_THAT(serviceLog(), Not(HasSubstr("builds will fail")));
  EXPECT_FALSE(fs::exists(dir() / "home" / ".gitconfig"));
  EXPECT_THAT(ReadFile(repo() / ".git" / "config"), Not(HasSubstr("safe")));
}

// Outside that group the start names the repository it cannot build from,
// the directory and the fix.
TEST_F(OtherOwner, StartUpNamesTheRepositoryItCannotBuildFrom) {
  startAs(false, "work-reader");
  EXPECT_THAT(serviceLog(), HasSubstr("repo fw: builds will fail: user " + std::string(kUser) +
                                      " cannot write " + worktrees_.string() + " (Permission denied); fix"));
  EXPECT_THAT(serviceLog(), HasSubstr("chgrp -R " + std::string(kUser) + " " + worktrees_.string()));
}

}  // namespace
