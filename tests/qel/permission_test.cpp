// Permission failures, provoked in a child process that runs without the
// right to write into the directories the test prepares (as "nobody" when the
// tests run as root).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dyn/format.h"
#include "qel/qel.h"
#include "qel_files.h"

namespace {

using qeltest::messages;
using qeltest::readFile;
using testing::HasSubstr;
using testing::Not;

constexpr uid_t nobody = 65534;

struct ChildResult {
  int status = -1;
  std::string err;  // the child's standard error
};

// Runs body in a forked child with standard error in a file and, when the
// test runs as root, the identity of "nobody". The parent never logs, so the
// child starts with no logging state and no thread of the library.
ChildResult runUnprivileged(const qeltest::TempDir& dir, const std::function<int()>& body) {
  const auto errFile = dir / "child.stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(91);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
      ::_exit(92);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildResult result{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readFile(errFile)};
  // The child ends with _exit, so a sanitizer's report shows only in its output.
  EXPECT_THAT(result.err, Not(HasSubstr("Sanitizer")));
  return result;
}

// A directory the child may traverse but not write to.
std::string readOnlyDir(const qeltest::TempDir& dir) {
  ::chmod(dir.path().c_str(), 0755);
  const auto ro = dir / "ro";
  ::mkdir(ro.c_str(), 0555);
  ::chmod(ro.c_str(), 0555);
  return ro;
}

// A directory the child owns.
std::string ownedDir(const qeltest::TempDir& dir, const std::string& name) {
  ::chmod(dir.path().c_str(), 0755);
  const auto path = dir / name;
  ::mkdir(path.c_str(), 0755);
  if (::geteuid() == 0 && ::chown(path.c_str(), nobody, nobody) != 0)
    throw std::runtime_error("chown failed");
  return path;
}

int fail(const char* what) {
  std::fprintf(stderr, "CHILD FAILED: %s\n", what);
  return 1;
}

TEST(PermissionTest, UnwritableDirectoryAtStart) {
  // The directory cannot be created, or exists but refuses the probe file.
  for (const std::string sub : {"/logs/deeper", ""}) {
    for (const bool debug : {false, true}) {
      qeltest::TempDir dir;
      const auto path = readOnlyDir(dir) + sub;
      const auto child = runUnprivileged(dir, [&] {
        auto config = qeltest::logConfig(path, debug);
        const auto err = qel::InitLogging(&config);
        if (debug) {
          if (err.Empty()) return fail("no error with debug on");
          std::fprintf(stderr, "init: %s\n", err.Message().c_str());
          return 0;
        }
        if (!err.Empty()) return fail(err.Message().c_str());
        qel::Logf("quiet fallback");
        return 0;
      });
      const auto context = path + (debug ? " debug" : "");
      ASSERT_EQ(child.status, 0) << context << "\n" << child.err;
      if (debug) {
        EXPECT_THAT(child.err, HasSubstr(path.substr(0, path.size() - sub.size())));
        EXPECT_THAT(child.err, HasSubstr(": Permission denied")) << context;
        if (sub.empty()) {
          EXPECT_THAT(child.err, HasSubstr("/.qel_permission_*: Permission denied"));
        }
      } else {
        EXPECT_EQ(messages(child.err), std::vector<std::string>{"quiet fallback"}) << context;
      }
      EXPECT_THAT(qeltest::listDir(dir / "ro"), testing::IsEmpty());
    }
  }
}

TEST(PermissionTest, RefusedLogFileMovesLoggingToTmpdir) {
  qeltest::TempDir dir;
  const auto logs = ownedDir(dir, "logs");
  const auto tmp = ownedDir(dir, "tmp");
  const auto child = runUnprivileged(dir, [&] {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto config = qeltest::logConfig(logs);
    if (const auto err = qel::InitLogging(&config)) return fail(err.Message().c_str());
    if (::chmod(logs.c_str(), 0555) != 0) return fail("chmod");
    qel::Logf("dropped");
    qel::Logf("moved %d", 1);
    qel::Logf("moved %d", 2);
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.err, "ERROR: qel: open " + logs + "/log: Permission denied\n");
  EXPECT_EQ(messages(readFile(tmp + "/log")), (std::vector<std::string>{"moved 1", "moved 2"}));
  EXPECT_THAT(qeltest::listDir(logs), testing::IsEmpty());
}

// The log files of a directory, oldest first: rotated ones (compressed or
// not) in name order, then the active one.
std::string logFiles(const std::string& dir) {
  std::map<std::string, std::string> rotated;
  for (const auto& name : qeltest::listDir(dir)) {
    if (!name.starts_with("log.")) continue;
    const auto path = dir + "/" + name;
    if (name.ends_with(".gz")) {
      rotated[name.substr(0, name.size() - 3)] = qeltest::gunzip(path);
    } else {
      rotated[name] = readFile(path);
    }
  }
  std::string text;
  for (const auto& [name, content] : rotated) text += content;
  return text + readFile(dir + "/log");
}

TEST(PermissionTest, FallbackWhileThreadsLog) {
  qeltest::TempDir dir;
  const auto logs = ownedDir(dir, "logs");
  const auto tmp = ownedDir(dir, "tmp");
  constexpr int threads = 4, perThread = 300;
  const auto child = runUnprivileged(dir, [&] {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto config = qeltest::logConfig(logs, false, 0, 400, 5);
    if (const auto err = qel::InitLogging(&config)) return fail(err.Message().c_str());
    std::atomic<int> logged{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([t, &logged] {
        for (int i = 0; i < perThread; ++i) {
          qel::Logf("t%d n%04d", t, i);
          ++logged;
        }
      });
    }
    while (logged < threads * perThread / 4) std::this_thread::yield();
    const int chmodRc = ::chmod(logs.c_str(), 0555);
    for (auto& w : workers) w.join();
    qel::Logf("t9 n0000 done");
    return chmodRc == 0 ? 0 : fail("chmod");
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_THAT(child.err, HasSubstr("ERROR: qel: "));
  EXPECT_THAT(child.err, HasSubstr("Permission denied"));

  // Per thread, items keep their order across the move; only those that met
  // the refused directory may be missing, and the moved log got the rest.
  const auto moved = messages(logFiles(tmp));
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved.back(), "t9 n0000 done");
  std::map<std::string, int> next;
  int total = 0;
  for (const auto& m : messages(logFiles(logs) + logFiles(tmp))) {
    const auto who = m.substr(0, 2);
    const int seq = std::stoi(m.substr(4, 4));
    EXPECT_GE(seq, next[who]) << m;
    next[who] = seq + 1;
    ++total;
  }
  EXPECT_GT(total, threads * perThread / 2);
}

}  // namespace
