// Database and disk faults through the real binary: a database held by
// another process across a build's end, and a work directory on a small
// tmpfs that fills up. Once the fault is gone every task is in a final state,
// nothing acknowledged is lost and the database is intact.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "farm.h"

namespace farm {
namespace {

using ::testing::HasSubstr;

class Faults : public Farm {};

TEST_F(Faults, DatabaseLockedAcrossABuildsEnd) {
  startService();
  const fs::path gate = work_.string() + "-gate";
  const std::int64_t held = create("main", "held", "gate:" + gate.string());
  const std::int64_t queued = create("b1", "queued");
  ASSERT_TRUE(eventually([&] { return scriptPid(held) > 0; }));
  const std::size_t rowsBefore = rows(dbFile()).size();
  {
    ExclusiveLock lock(dbFile());
    WriteFile(gate, "");
    ASSERT_TRUE(eventually(
        [&] { return serviceLog().find("writing the final status failed") != std::string::npos; }));
    // The build has ended; its row cannot say so yet.
    auto cancel = call("POST", "/api/builds/" + std::to_string(held) + "/cancel");
    EXPECT_EQ(cancel.code(), 400) << cancel.body;
    EXPECT_THAT(cancel.body, HasSubstr("任务已结束（success），无法取消"));
    // The task is answered with the outcome its row does not hold yet.
    auto shown = call("GET", "/api/builds/" + std::to_string(held));
    ASSERT_EQ(shown.code(), 200) << shown.body;
    EXPECT_STREQ(shown.data()["status"].GetString(), "success");
    EXPECT_TRUE(shown.data()["artifacts"].GetBool());
    // A request that must write waits for the busy timeout, then fails.
    const auto asked = std::chrono::steady_clock::now();
    auto refused =
        call("POST", "/api/builds", {{"repo", "fw"}, {"branch", "b2"}, {"commit", "b2"}, {"args", "x"}});
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(4500));
    EXPECT_NE(refused.code(), 200) << refused.body;
    // Reads go on under the lock.
    EXPECT_EQ(call("GET", "/api/builds/" + std::to_string(queued)).code(), 200);
  }
  EXPECT_EQ(finalStatus(held), "success");
  EXPECT_EQ(finalStatus(queued), "success");
  const auto byId = rows(dbFile());
  EXPECT_EQ(byId.size(), rowsBefore);  // the refused create left nothing
  EXPECT_TRUE(fs::exists(work_ / byId.at(held).at("artifact_dir") / (markers_[held] + ".txt")));
  EXPECT_EQ(finalStatus(create("main", "after")), "success");
  expectOwnArtifactsOnly();
  EXPECT_EQ(integrity(dbFile()), "ok");
}

TEST_F(Faults, WorkDirectoryOnAFullDisk) {
  fs::create_directories(work_);
  if (::mount("tmpfs", work_.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "mounting a small tmpfs needs root: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{work_};
  startService();
  const std::int64_t fill = create("main", "fill", "fill");
  const std::int64_t queued = create("b1", "queued");
  // The disk is full once the script has run out of space.
  ASSERT_TRUE(eventually([&] { return scriptPid(fill) > 0; }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& f :
         fs::recursive_directory_iterator(work_, fs::directory_options::skip_permission_denied))
      if (f.path().filename() == markers_[fill] + "-fill" && f.file_size() > 3000000) return true;
    return false;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(call("GET", "/api/version").code(), 200);

  // Space returns.
  for (const auto& f : fs::recursive_directory_iterator(work_)) {
    if (f.path().filename() == markers_[fill] + "-fill") {
      fs::remove(f.path());
      break;
    }
  }
  EXPECT_EQ(finalStatus(fill), "failed") << buildLog(fill);
  // A build that ran while the disk was full may have failed as well.
  EXPECT_NE(finalStatus(queued), "") << buildLog(queued);
  const std::int64_t after = create("main", "after");
  EXPECT_EQ(finalStatus(after), "success") << buildLog(after);
  expectOwnArtifactsOnly();
  EXPECT_EQ(integrity(dbFile()), "ok");
  service_.reset();
}

}  // namespace
}  // namespace farm
