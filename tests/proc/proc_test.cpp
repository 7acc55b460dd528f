#include "proc/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

proc::SpawnOptions shell(const std::string& script) {
  proc::SpawnOptions o;
  o.argv = {"sh", "-c", script};
  o.in = proc::Stream::Null();
  return o;
}

using testsupport::TempDir;

TEST(ExitStatus, RendersExitCodesAndSignals) {
  struct Case {
    std::string script;
    std::string text;
    bool success;
  } cases[] = {
      {"exit 0", "exit status 0", true},
      {"exit 3", "exit status 3", false},
      {"exit 255", "exit status 255", false},
      {"kill -KILL $$", "signal: killed", false},
      {"kill -TERM $$", "signal: terminated", false},
      {"kill -INT $$", "signal: interrupt", false},
  };
  for (const auto& c : cases) {
    proc::Result r = proc::Run(shell(c.script));
    ASSERT_FALSE(r.error) << r.error.Message();
    EXPECT_EQ(r.status.String(), c.text) << c.script;
    EXPECT_EQ(r.status.Success(), c.success) << c.script;
  }
  EXPECT_EQ(proc::SignalName(SIGTERM), "terminated");
  EXPECT_EQ(proc::SignalName(99), "signal 99");
}

TEST(Run, CapturesOutputAndErrorSeparately) {
  proc::Result r = proc::Run(shell("printf 'out\\n'; printf 'err\\n' >&2; exit 2"));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status.ExitCode(), 2);
}

// Several megabytes on both streams: a reader that finishes one pipe before
// it looks at the other blocks forever on one of these orders.
TEST(Run, DrainsLargeOutputOnBothStreamsTogether) {
  constexpr int kBytes = 4 << 20;
  const std::string out = "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' o";
  const std::string err = "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' e >&2";
  for (const std::string& script :
       {err + "; " + out, out + "; " + err, "(" + out + ") & " + err + "; wait"}) {
    proc::Result r = proc::Run(shell(script));
    ASSERT_FALSE(r.error);
    ASSERT_TRUE(r.status.Success()) << r.status.String();
    ASSERT_EQ(r.out.size(), static_cast<size_t>(kBytes)) << script;
    ASSERT_EQ(r.err.size(), static_cast<size_t>(kBytes)) << script;
    EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
  }
}

TEST(Run, StartFailuresCarryTheSystemText) {
  proc::SpawnOptions missing;
  missing.argv = {"vornake-no-such-program"};
  proc::Result r = proc::Run(missing);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Message(), "start \"vornake-no-such-program\": No such file or directory");

  proc::SpawnOptions badDir;
  badDir.argv = {"pwd"};
  badDir.cwd = "/nonexistent-vornake-dir";
  r = proc::Run(badDir);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Message(), "chdir /nonexistent-vornake-dir: No such file or directory");

  proc::Result empty = proc::Run(proc::SpawnOptions{});
  EXPECT_TRUE(empty.error);
}

// The search execvp makes, done once: the first executable regular file
// along PATH, directories and files without execute permission passed over.
TEST(LookPath, FindsWhatExecvpWouldRun) {
  TempDir dir;
  const fs::path first = dir.path() / "first", second = dir.path() / "second";
  fs::create_directories(first / "tool");  // a directory of that name
  fs::create_directories(second);
  std::ofstream(first / "plain") << "#!/bin/sh\n";  // not executable
  for (const fs::path& tool : {second / "tool", second / "plain"}) {
    std::ofstream(tool) << "#!/bin/sh\n";
    fs::permissions(tool, fs::perms(0755));
  }
  const char* saved = std::getenv("PATH");
  const std::string before = saved != nullptr ? saved : "";
  ::setenv("PATH", (first.string() + ":" + second.string()).c_str(), 1);
  const auto tool = proc::LookPath("tool");
  const auto plain = proc::LookPath("plain");
  const auto missing = proc::LookPath("nosuch");
  ::setenv("PATH", before.c_str(), 1);

  EXPECT_EQ(tool.first, (second / "tool").string());
  EXPECT_EQ(plain.first, (second / "plain").string());
  EXPECT_FALSE(tool.second || plain.second);
  EXPECT_EQ(missing.second.Message(),
            "\"nosuch\" not found in PATH (" + first.string() + ":" + second.string() + ")");
  // A name with a slash is not searched for.
  EXPECT_EQ(proc::LookPath((second / "tool").string()).first, (second / "tool").string());
  EXPECT_TRUE(proc::LookPath((first / "plain").string()).second);
}

TEST(Run, HonoursWorkingDirectoryAndRelativeProgramPath) {
  TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  {
    std::ofstream script(real / "hello.sh");
    script << "#!/bin/sh\necho \"$(pwd) $1\"\n";
  }
  fs::permissions(real / "hello.sh", fs::perms::owner_all);

  proc::SpawnOptions o;
  o.argv = {"./hello.sh", "a b"};
  o.cwd = real.string();
  proc::Result r = proc::Run(o);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.out, real.string() + " a b\n");
}

TEST(Spawn, WritesBothStreamsToAnOpenFile) {
  TempDir dir;
  const fs::path log = dir.path() / "build.log";
  proc::Fd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.Valid());
  ASSERT_EQ(::write(fd.Get(), "# first\n", 8), 8);

  proc::SpawnOptions o = shell("echo one; echo two >&2; echo three");
  o.out = proc::Stream::Descriptor(fd.Get());
  o.err = proc::Stream::Descriptor(fd.Get());
  auto [child, err] = proc::Spawn(o);
  ASSERT_FALSE(err);
  EXPECT_TRUE(child.Wait().status.Success());

  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "# first\none\ntwo\nthree\n");
}

TEST(Spawn, FeedsAndReadsPipes) {
  proc::SpawnOptions o;
  o.argv = {"tr", "a-z", "A-Z"};
  o.in = proc::Stream::Pipe();
  o.out = proc::Stream::Pipe();
  auto [child, err] = proc::Spawn(o);
  ASSERT_FALSE(err);
  ASSERT_EQ(::write(child.In().Get(), "hello\n", 6), 6);
  child.In().Close();
  char buf[16] = {};
  ssize_t n = ::read(child.Out().Get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "HELLO\n");
  EXPECT_TRUE(child.Wait().status.Success());
}

// The child starts clean whatever this process holds: no descriptor other
// than its three streams, and default signal dispositions.
TEST(Spawn, ChildInheritsNoDescriptorsAndNoIgnoredSignals) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 100), 100);
  proc::SpawnOptions ls;
  ls.argv = {"ls", "/proc/self/fd"};
  proc::Result r = proc::Run(ls);
  ::close(100);
  ::close(leaked);
  ASSERT_FALSE(r.error);
  std::istringstream names(r.out);
  for (std::string n; names >> n;) EXPECT_LE(std::stoi(n), 3) << "leaked descriptor " << n;

  auto old = ::signal(SIGPIPE, SIG_IGN);
  r = proc::Run(shell("yes | head -n1"));
  ::signal(SIGPIPE, old);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.out, "y\n");
  EXPECT_EQ(r.err, "") << "yes should have died of SIGPIPE silently";
}

TEST(Child, DestructorReapsAndSignalsAfterWaitAreHarmless) {
  pid_t pid;
  {
    auto [child, err] = proc::Spawn(shell("exit 0"));
    ASSERT_FALSE(err);
    pid = child.Pid();
  }
  int status;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto [child, err] = proc::Spawn(shell("exit 4"));
  ASSERT_FALSE(err);
  EXPECT_EQ(child.Wait().status.ExitCode(), 4);
  EXPECT_EQ(child.Wait().status.ExitCode(), 4);
  EXPECT_FALSE(child.KillGroup(SIGKILL));
  EXPECT_FALSE(child.Kill(SIGKILL));

  proc::Child moved = std::move(child);
  EXPECT_EQ(moved.Wait().status.ExitCode(), 4);
}

// A cancel kills the whole build tree from another thread while the build's
// thread waits: the background grandchild dies with its parent and, with this
// process as subreaper, is reaped here instead of lingering as a zombie.
TEST(Child, KillGroupFromAnotherThreadKillsGrandchildren) {
  ASSERT_FALSE(proc::BecomeSubreaper());
  proc::SpawnOptions o = shell("sleep 300 >/dev/null 2>&1 & echo $!; wait");
  o.out = proc::Stream::Pipe();
  o.newProcessGroup = true;
  auto [child, err] = proc::Spawn(o);
  ASSERT_FALSE(err);
  EXPECT_EQ(::getpgid(child.Pid()), child.Pid());

  std::string line;
  char c;
  while (::read(child.Out().Get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);
  ASSERT_EQ(::getpgid(grandchild), child.Pid());

  proc::WaitResult result;
  std::thread waiter([&, &child = child] { result = child.Wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(child.KillGroup(SIGKILL));
  waiter.join();
  EXPECT_EQ(result.status.String(), "signal: killed");

  // The reaper thread takes exited orphans on SIGCHLD; ReapOrphans takes them
  // at once. Fully reaped means not even a zombie is left.
  bool reaped = false;
  for (int i = 0; i < 200 && !reaped; ++i) {
    proc::ReapOrphans();
    reaped = ::kill(grandchild, 0) != 0 && errno == ESRCH;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(reaped);
}

// Orphan reaping runs beside ordinary children and must never take the exit
// status of a child that a Child object waits for, even one that ends before
// its start has returned to the thread that started it (false ends at once).
TEST(Child, OrphanReapingNeverStealsOwnedChildren) {
  ASSERT_FALSE(proc::BecomeSubreaper());
  std::atomic<bool> stop = false;
  std::thread reaper([&] {
    while (!stop) proc::ReapOrphans();
  });
  std::vector<std::thread> runners;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 8; ++t) {
    runners.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (t % 2 == 0) {
          proc::Result r = proc::Run(shell("(sleep 0.01 &); exit 7"));
          if (r.error || r.status.ExitCode() != 7) ++wrong;
        } else {
          proc::SpawnOptions o;
          o.argv = {"false"};
          proc::Result r = proc::Run(o);
          if (r.error || r.status.ExitCode() != 1) ++wrong;
        }
      }
    });
  }
  for (auto& r : runners) r.join();
  stop = true;
  reaper.join();
  EXPECT_EQ(wrong, 0);
}

// Orphans of children started on any thread are reaped without anyone
// calling ReapOrphans: SIGCHLD wakes the reaper thread.
TEST(Child, OrphansAreReapedOnTheirOwn) {
  ASSERT_FALSE(proc::BecomeSubreaper());
  std::vector<pid_t> orphans(4);
  std::vector<std::thread> starters;
  for (std::size_t i = 0; i < orphans.size(); ++i) {
    starters.emplace_back([&orphans, i] {
      proc::Result r = proc::Run(shell("sleep 0.2 >/dev/null 2>&1 & echo $!"));
      orphans[i] = std::stoi(r.out);
    });
  }
  for (auto& t : starters) t.join();
  for (pid_t pid : orphans) {
    bool reaped = false;
    for (int i = 0; i < 300 && !reaped; ++i) {
      reaped = ::kill(pid, 0) != 0 && errno == ESRCH;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(reaped) << "orphan " << pid << " is left (a zombie)";
  }
}

}  // namespace
