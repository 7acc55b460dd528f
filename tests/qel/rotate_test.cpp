/*
 * Tests the rotating file handler against real files in a temporary directory. Items go straight
 * into a handler built by qel::RotatedHandler, and the tests then read back the active file "log"
 * and the rotated files. Rotated files turn into ".gz" files only later, so the tests poll with
 * waitFor before they count or read them. The checks cover rotated names against a timestamp
 * pattern, message order across all files, and failures such as a removed active file, a file in
 * the place of the directory, and a path under a regular file. For each failure the tests check
 * what reaches standard error and that logging goes on. The last test drives the global logging
 * from InitLogging with several threads at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dyn/format.h"
#include "qel/handler.h"
#include "qel/qel.h"
#include "qel_files.h"

namespace {

namespace fs = std::filesystem;
using qeltest::allCompressed;
using qeltest::allLogText;
using qeltest::gzNames;
using qeltest::messages;
using qeltest::TempDir;
using qeltest::waitFor;
using testing::ElementsAre;
using testing::HasSubstr;

// Each call takes a fresh timestamp, leaves the second member empty and moves the message in.
qel::LogItem item(std::string mesg) {
  return {std::chrono::system_clock::now(), {}, std::move(mesg)};
}

// The range is half open, so numbered(0, 80) gives "item 000" through "item 079"; the zero padding
// keeps every value below 1000 at the same width.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(dyn::Sprintf("item %03d", i));
  return out;
}

// A construction error becomes a non-fatal failure, and whatever handler came back, possibly null,
// is still returned.
std::shared_ptr<qel::RotatingHandler> rotating(const TempDir& dir, std::int64_t split, std::int64_t keep) {
  auto [handler, err] = qel::RotatedHandler(dir.path().string(), split, keep);
  EXPECT_TRUE(err.Empty()) << err.Message();
  return handler;
}

// log.YYYYMMDD_hhmmss, optionally _NNNNNN, optionally .gz
bool isRotatedName(std::string name) {
  // Stripping ".gz" first lets compressed and uncompressed names pass the same check.
  if (name.ends_with(".gz")) name.resize(name.size() - 3);
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (i >= name.size() || !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
  };
  // "log." is 4 bytes, followed by 8 digits at 4..11, '_' at 12 and 6 digits at 13..18, so a plain
  // stamp is exactly 19 characters long.
  const bool stamp = name.starts_with("log.") && digits(4, 8) && name[12] == '_' && digits(13, 6);
  if (!stamp) return false;
  // The only other accepted form adds '_' plus 6 digits, for 26 characters in total; any other
  // length is rejected.
  return name.size() == 19 || (name.size() == 26 && name[19] == '_' && digits(20, 6));
}

// Every log file of the directory, compressed or not: the rotated ones in the
// order of their names without ".gz", then the active one.
std::string everyFile(const TempDir& dir) {
  // Keys are names without ".gz", so compressed and uncompressed rotations sort alike.
  std::map<std::string, std::string> byName;
  for (const auto& name : qeltest::listDir(dir.path())) {
    const auto path = dir / name;
    if (name == "log") {
      // The byte 0xff is above every ASCII character, so this key sorts after all "log.*" names
      // and the active file's text comes last.
      byName["\xff"] = qeltest::readFile(path);
    } else if (name.ends_with(".gz")) {
      byName[name.substr(0, name.size() - 3)] = qeltest::gunzip(path);
    } else {
      byName[name] = qeltest::readFile(path);
    }
  }
  std::string text;
  for (const auto& [name, content] : byName) text += content;
  return text;
}

// Each item is over 80 bytes, so 1000 bytes is reached within about a dozen items. Rotation is
// detected by the active file disappearing right after an emit.
TEST(RotatedHandlerTest, RotatesAfterTheItemThatReachesSplit) {
  TempDir dir;
  const auto handler = rotating(dir, 1000, 10);
  std::uintmax_t lastSize = 0;
  int n = 0;
  for (;; ++n) {
    // This bounds the loop in case rotation never happens.
    ASSERT_LT(n, 50);
    handler->Emit(item(dyn::Sprintf("item %03d %s", n, std::string(80, 'x'))));
    // No active file exists between a rotation and the next item, so its absence marks the
    // rotation.
    if (!fs::exists(dir / "log")) break;
    lastSize = fs::file_size(dir / "log");
    // Every size seen before the rotation stays below the split.
    ASSERT_LT(lastSize, 1000u);
  }
  ASSERT_TRUE(waitFor([&] { return allCompressed(dir.path()) && gzNames(dir.path()).size() == 1; }));
  const auto rotated = qeltest::gunzip(dir / gzNames(dir.path())[0]);
  EXPECT_GE(rotated.size(), 1000u);
  // The item with index n is the one that reached the split, and it was written before the
  // rotation, so the rotated file holds items 0..n, which is n+1 items.
  EXPECT_EQ(messages(rotated).size(), static_cast<std::size_t>(n + 1));
  EXPECT_TRUE(isRotatedName(gzNames(dir.path())[0])) << gzNames(dir.path())[0];

  // The next item creates a new active file that holds only that item.
  handler->Emit(item("fresh"));
  EXPECT_THAT(messages(qeltest::readFile(dir / "log")), ElementsAre("fresh"));
}

// With 80 items and a 300-byte split, many rotations happen, and with keep 3 the test expects two
// compressed files beside the active one.
TEST(RotatedHandlerTest, KeepBoundsTheCompressedFilesAndDropsTheOldest) {
  TempDir dir;
  const auto handler = rotating(dir, 300, 3);
  auto all = numbered(0, 80);
  for (const auto& m : all) handler->Emit(item(m));
  // End with an active file beside the rotated ones.
  if (!fs::exists(dir / "log")) {
    all.push_back("last");
    handler->Emit(item(all.back()));
  }
  ASSERT_TRUE(waitFor([&] { return allCompressed(dir.path()) && gzNames(dir.path()).size() == 2; }))
      << testing::PrintToString(qeltest::listDir(dir.path()));
  const auto names = qeltest::listDir(dir.path());
  EXPECT_EQ(names.size(), 3u) << testing::PrintToString(names);
  // "log" is a prefix of every rotated name, so it sorts first.
  EXPECT_EQ(names.front(), "log");

  // What remains is the newest part of the log, whole and in order.
  const auto kept = messages(allLogText(dir.path()));
  ASSERT_GT(kept.size(), 0u);
  ASSERT_LT(kept.size(), all.size());
  // The kept messages must be exactly the tail of all messages: older files were dropped whole,
  // and nothing in the middle is missing.
  EXPECT_EQ(kept, std::vector<std::string>(all.end() - static_cast<long>(kept.size()), all.end()));
}

TEST(RotatedHandlerTest, RotationsWithinOneSecondKeepEveryFileInOrder) {
  TempDir dir;
  // A split of 1 makes every item rotate on its own, so several rotations fall within one second.
  const auto handler = rotating(dir, 1, 1000);
  auto sameSecond = [&] {
    for (const auto& name : qeltest::listDir(dir.path()))
      if (name.size() >= 26 && name[19] == '_') return true;
    return false;
  };
  int n = 0;
  // Emission stops once there are at least three items and a counter-suffixed name has appeared,
  // capped at 1000 items.
  for (; n < 3 || !sameSecond(); ++n) {
    ASSERT_LT(n, 1000);
    handler->Emit(item(dyn::Sprintf("item %03d", n)));
  }
  for (; n % 15 != 0; ++n) handler->Emit(item(dyn::Sprintf("item %03d", n)));
  ASSERT_TRUE(waitFor([&] {
    return allCompressed(dir.path()) && gzNames(dir.path()).size() == std::size_t(n);
  })) << testing::PrintToString(qeltest::listDir(dir.path()));
  for (const auto& name : gzNames(dir.path())) EXPECT_TRUE(isRotatedName(name)) << name;
  // Each item rotated right after it was written, so no active file is left, and there is one
  // ".gz" per item.
  EXPECT_FALSE(fs::exists(dir / "log"));
  // Byte order of the names, counter suffix included, must match emission order.
  EXPECT_EQ(messages(allLogText(dir.path())), numbered(0, n));
}

TEST(RotatedHandlerTest, FailedRenameKeepsLogging) {
  TempDir dir;
  const auto handler = rotating(dir, 1000, 10);
  handler->Emit(item("first"));
  // The active file disappears under the handler: the rename at rotation time
  // fails, and the next item must still land in a file.
  fs::remove(dir / "log");
  testing::internal::CaptureStderr();
  // Twenty items of about 90 bytes pass the 1000-byte split, so a rotation is attempted on the
  // removed file.
  for (int i = 0; i < 20; ++i) handler->Emit(item(dyn::Sprintf("unlinked %02d %s", i, std::string(80, 'y'))));
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("ERROR: qel: rename " + (dir / "log")));

  handler->Emit(item("after"));
  const auto after = messages(qeltest::readFile(dir / "log"));
  ASSERT_FALSE(after.empty());
  // The rename failure does not stop logging: "after" must end up in a fresh active file.
  EXPECT_EQ(after.back(), "after");
}

TEST(RotatedHandlerTest, CloseLosesNoRotatedFile) {
  TempDir dir;
  const auto handler = rotating(dir, 1, 1000);
  const auto all = numbered(0, 200);
  for (const auto& m : all) handler->Emit(item(m));
  // A second Close must also succeed.
  EXPECT_TRUE(handler->Close().Empty());
  EXPECT_TRUE(handler->Close().Empty());

  // Compressed or not, every rotated file is on disk and readable in order.
  EXPECT_EQ(messages(everyFile(dir)), all);

  // A closed handler still takes items.
  handler->Emit(item("after close"));
  EXPECT_EQ(messages(everyFile(dir)).back(), "after close");
}

TEST(RotatedHandlerTest, UnwritableDirectoryIsReportedAndRetried) {
  TempDir dir;
  const auto logs = dir / "logs";
  auto [inLogs, err] = qel::RotatedHandler(logs, 1000, 10);
  ASSERT_TRUE(err.Empty());
  // Removes the directory itself so that a regular file can take its path.
  fs::remove(logs);
  { std::ofstream(logs) << "in the way"; }
  testing::internal::CaptureStderr();
  inLogs->Emit(item("dropped"));
  const auto report = testing::internal::GetCapturedStderr();
  // The directory cannot be created because a file is in the way; the report names the mkdir call
  // and the path.
  EXPECT_THAT(report, testing::StartsWith("ERROR: qel: mkdir " + logs + ": "));
  EXPECT_THAT(report, HasSubstr("\n   ("));  // the failure point's call stack

  // Once the obstacle is gone, the next item recreates the directory. "dropped" is lost, and only
  // "retried" is in the log.
  fs::remove(logs);
  inLogs->Emit(item("retried"));
  EXPECT_THAT(messages(qeltest::readFile(logs + "/log")), ElementsAre("retried"));
}

TEST(RotatedHandlerTest, DefaultsAndAbsoluteDirectory) {
  TempDir dir;
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto [handler, err] = qel::RotatedHandler("a/b/../c", 0, -1);
  // The working directory is restored before any ASSERT can return early and leave it changed.
  fs::current_path(cwd);
  ASSERT_TRUE(err.Empty()) << err.Message();
  // The ".." is resolved and the path is made absolute against the canonical temp path, so
  // "a/b/../c" becomes <tmp>/a/c.
  EXPECT_EQ(handler->Dir(), (fs::canonical(dir.path()) / "a/c").string());
  handler->Emit(item("x"));
  // Emitting creates the missing directories on the way to the file.
  EXPECT_TRUE(fs::exists(dir / "a/c/log"));

  const auto file = dir / "file";
  { std::ofstream(file) << "x"; }
  // A path under a regular file fails at construction: the handler is null and the message names
  // the file.
  auto [none, fail] = qel::RotatedHandler(file + "/sub", 10, 10);
  EXPECT_EQ(none, nullptr);
  EXPECT_THAT(fail.Message(), HasSubstr(file));
}

TEST(LoggingConcurrencyTest, ItemsOfManyThreadsArriveWholeAndInOrder) {
  TempDir dir;
  // A split of 2000 bytes forces rotations during the run, and keep 1000 is large enough that no
  // file is dropped.
  auto config = qeltest::logConfig(dir.path().string(), false, 0, 2000, 1000);
  ASSERT_TRUE(qel::InitLogging(&config).Empty());
  constexpr int threads = 4, perThread = 250;
  {
    // The jthreads join when this scope ends, before the files are read.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([t] {
        for (int i = 0; i < perThread; ++i)
          qel::Logf("t%d n%04d %s", t, i, std::string(static_cast<std::size_t>(i % 50), 'z'));
      });
    }
    workers.emplace_back([] {
      const auto w = qel::NewWriter();
      for (int i = 0; i < perThread; ++i)
        w->Write(dyn::Sprintf("w%d n%04d\nw%d n%04d\n", 0, 2 * i, 0, 2 * i + 1));
    });
  }
  ASSERT_TRUE(waitFor([&] { return allCompressed(dir.path()); }));
  std::map<std::string, int> next;
  int count = 0;
  for (const auto& m : messages(allLogText(dir.path()))) {
    ++count;
    // who is "t0".."t3" or "w0", and characters 4..7 are the sequence number, e.g. "t2 n0017"
    // gives 17.
    const auto who = m.substr(0, 2);
    const int seq = std::stoi(m.substr(4, 4));
    // Every source must appear in strict sequence with no gap, across rotated and active files
    // alike.
    EXPECT_EQ(seq, next[who]) << m;
    next[who] = seq + 1;
  }
  // That is 4 × 250 = 1000 Logf items plus 2 × 250 = 500 writer lines, 1500 in all.
  EXPECT_EQ(count, threads * perThread + 2 * perThread);
  // Re-initializes with a default config so the global logging no longer targets this test's
  // directory.
  qel::LogConfig toStderr;
  ASSERT_TRUE(qel::InitLogging(&toStderr).Empty());
}

}  // namespace
