/*
 * Drives qel's logging through InitLogging with configs from qeltest::logConfig that point at the
 * fixture's temporary directory, then reads the log back with the qeltest parsers. It covers Logf
 * and Dbgf, line-buffering writers, trace levels that attach caller frames, the standard-error
 * fallback, a failed re-init and YAML config decoding. TearDown re-inits to a default config so
 * later tests start from standard error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "qel/yaml.h"
#include "qel_files.h"

namespace {

using qeltest::messages;
using qeltest::parseItems;
using qeltest::readFile;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

class LoggingTest : public testing::Test {
 protected:
  void TearDown() override {
    qel::LogConfig toStderr;
    ASSERT_TRUE(qel::InitLogging(&toStderr).Empty());
  }

  void init(bool debug = false, std::uint8_t trace = 0) {
    auto config = qeltest::logConfig(dir.path().string(), debug, trace);
    const auto err = qel::InitLogging(&config);
    ASSERT_TRUE(err.Empty()) << err.Message();
  }

  std::string logText() const { return readFile(dir / "log"); }

  qeltest::TempDir dir;
};

TEST_F(LoggingTest, LogfWritesItemsToTheLogFile) {
  init();
  qel::Logf("plain");
  // %v prints the error's message, and %% yields one percent sign.
  qel::Logf("build %d of %s: %v", 7, "main", dyn::Error("boom"));
  qel::Logf("100%% sure");
  EXPECT_THAT(messages(logText()), ElementsAre("plain", "build 7 of main: boom", "100% sure"));
  // The probe file is gone; the active file is the only one.
  EXPECT_THAT(qeltest::listDir(dir.path()), ElementsAre("log"));
}

TEST_F(LoggingTest, DbgfOnlyWithTheDebugFlag) {
  init();
  qel::Dbgf("hidden %d", 1);
  qel::Debug(true);
  qel::Dbgf("shown %d", 2);
  qel::Debug(false);
  qel::Dbgf("hidden %d", 3);
  EXPECT_THAT(messages(logText()), ElementsAre("shown 2"));

  // Re-initializing with debug in the config turns Dbgf on, and the same file is appended to, so
  // the earlier line stays.
  init(true);
  qel::Dbgf("from config");
  EXPECT_THAT(messages(logText()), ElementsAre("shown 2", "from config"));
}

TEST_F(LoggingTest, WriterLogsEachCompleteLine) {
  init();
  const auto w = qel::NewWriter();
  // Write reports the full byte count at once but logs only up to the last line feed; the held b
  // joins the next chunk as bc.
  EXPECT_EQ(w->Write("a\nb"), 3u);
  EXPECT_THAT(messages(logText()), ElementsAre("a"));
  EXPECT_EQ(w->Write("c\n"), 2u);
  EXPECT_THAT(messages(logText()), ElementsAre("a", "bc"));
  // An empty line is logged as an empty message, and the unterminated rest stays buffered.
  w->Write("x\n\ny\nrest");
  EXPECT_THAT(messages(logText()), ElementsAre("a", "bc", "x", "", "y"));
  w->Write("");
  EXPECT_THAT(messages(logText()), ElementsAre("a", "bc", "x", "", "y"));
}

TEST_F(LoggingTest, DebugModeWriterFollowsTheDebugFlag) {
  init();
  const auto dbg = qel::NewWriter(qel::WithWriterDebugMode(true));
  // Options apply in order, so the later false wins; the debug writer still reports all eight
  // bytes while dropping them.
  const auto plain = qel::NewWriter(qel::WithWriterDebugMode(true), qel::WithWriterDebugMode(false));
  EXPECT_EQ(dbg->Write("dropped\n"), 8u);
  plain->Write("plain 1\n");
  qel::Debug(true);
  dbg->Write("debug on\n");
  qel::Debug(false);
  plain->Write("plain 2\n");
  EXPECT_THAT(messages(logText()), ElementsAre("plain 1", "debug on", "plain 2"));
}

// noinline keeps each helper as its own frame, so the callstack's first frame can name it.
[[gnu::noinline]] void logFromHelper() {
  qel::Logf("traced");
}
[[gnu::noinline]] void writeFromHelper(qel::Writer& w) {
  w.Write("written\n");
}

// Frames look like "(file:line) function", so the text after ") " is the function.
std::string functionOf(const std::string& frame) {
  return frame.substr(frame.find(") ") + 2);
}

TEST_F(LoggingTest, TraceLevelsAddTheCallersFrames) {
  const auto w = qel::NewWriter();
  std::vector<std::vector<std::string>> framesAt;
  // The writer made before the loop survives each re-init. Level 0 adds no callstack, 1 only the
  // caller's frame, 2 or more further frames; the file is removed after each level so each parse
  // sees two items.
  for (const std::uint8_t level : {0, 1, 2, 5}) {
    init(false, level);
    logFromHelper();
    writeFromHelper(*w);
    const auto items = parseItems(logText());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].hasCallstack, level > 0) << int(level);
    EXPECT_EQ(items[0].frames.size() > 1, level > 1) << int(level);
    if (level > 0) {
      ASSERT_FALSE(items[0].frames.empty());
      EXPECT_THAT(items[0].frames[0], HasSubstr("log_test.cpp:"));
      EXPECT_TRUE(functionOf(items[0].frames[0]).ends_with("logFromHelper")) << items[0].frames[0];
      ASSERT_FALSE(items[1].frames.empty());
      EXPECT_TRUE(functionOf(items[1].frames[0]).ends_with("writeFromHelper")) << items[1].frames[0];
    }
    // Frames inside qel and the standard library are left out.
    for (const auto& frame : items[0].frames) {
      EXPECT_FALSE(functionOf(frame).starts_with("qel::")) << frame;
      EXPECT_FALSE(functionOf(frame).starts_with("std::")) << frame;
    }
    framesAt.push_back(items[0].frames);
    std::filesystem::remove(dir / "log");
  }
  EXPECT_THAT(framesAt[2], testing::Contains(HasSubstr("TraceLevelsAddTheCallersFrames_Test::TestBody")));
  EXPECT_EQ(framesAt[3], framesAt[2]) << "trace 5 counts as 2";
}

TEST_F(LoggingTest, EmptyPathLogsToStandardError) {
  // A default config with an empty path sends items to standard error with debug off, and no file
  // appears in the directory.
  qel::LogConfig config;
  ASSERT_TRUE(qel::InitLogging(&config).Empty());
  testing::internal::CaptureStderr();
  qel::Logf("to stderr %d", 1);
  qel::Dbgf("not shown");
  const auto out = testing::internal::GetCapturedStderr();
  EXPECT_THAT(messages(out), ElementsAre("to stderr 1"));

  // Without a config the debug flag is on.
  ASSERT_TRUE(qel::InitLogging(nullptr).Empty());
  testing::internal::CaptureStderr();
  qel::Dbgf("shown");
  EXPECT_THAT(messages(testing::internal::GetCapturedStderr()), ElementsAre("shown"));
  EXPECT_THAT(qeltest::listDir(dir.path()), IsEmpty());
}

TEST_F(LoggingTest, FailedInitKeepsThePreviousState) {
  init(true, 0);
  const auto file = dir / "not-a-dir";
  { std::ofstream(file) << "x"; }
  for (const bool debug : {false, true}) {
    // A regular file used as a directory makes init fail with the path in the message; the old
    // debug-on, trace-0 setup stays, so Dbgf still logs, without a callstack.
    auto config = qeltest::logConfig(file + "/logs", debug, 2);
    const auto err = qel::InitLogging(&config);
    ASSERT_FALSE(err.Empty());
    EXPECT_THAT(err.Message(), HasSubstr(file));
  }
  qel::Dbgf("still here");
  const auto items = parseItems(logText());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].mesg, "still here");
  EXPECT_FALSE(items[0].hasCallstack);
}

TEST_F(LoggingTest, RelativePathIsMadeAbsolute) {
  const auto cwd = std::filesystem::current_path();
  // The relative path is resolved against the directory current at init, so restoring cwd
  // afterwards does not move the log.
  std::filesystem::current_path(dir.path());
  auto config = qeltest::logConfig("sub/logs");
  const auto err = qel::InitLogging(&config);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(err.Empty()) << err.Message();
  qel::Logf("relative");
  EXPECT_THAT(messages(readFile(dir / "sub/logs/log")), ElementsAre("relative"));
}

TEST(DecodeLogConfigTest, AppliesKnownKeys) {
  auto c = qeltest::logConfig("old", true, 1, 5, 6);
  // Only keys present change the config; unknown keys are ignored, and Keep keeps its earlier 6.
  qel::DecodeLogConfig(YAML::Load("{path: /var/log/x, split: 1000, unknown: 1}"), c);
  EXPECT_EQ(c.Path, "/var/log/x");
  EXPECT_EQ(c.Split, 1000);
  EXPECT_EQ(c.Keep, 6);
  EXPECT_TRUE(c.Debug);
  EXPECT_EQ(c.Trace, 1);

  // A null path leaves Path unchanged, and trace accepts up to 255.
  qel::DecodeLogConfig(YAML::Load("{keep: 3, debug: false, trace: 255, path: ~}"), c);
  EXPECT_EQ(c.Path, "/var/log/x");
  EXPECT_EQ(c.Keep, 3);
  EXPECT_FALSE(c.Debug);
  EXPECT_EQ(c.Trace, 255);

  qel::DecodeLogConfig(YAML::Node(), c);
  EXPECT_EQ(c.Keep, 3);
}

TEST(DecodeLogConfigTest, WrongTypesThrow) {
  // Values of the wrong type, trace outside 0 to 255, and a document that is a list or plain text
  // all throw YAML::Exception.
  for (const char* doc : {"{split: ten}", "{keep: [1]}", "{debug: maybe}", "{trace: 300}", "{trace: -1}",
                          "{trace: x}", "{path: {a: b}}", "[path]", "just text"}) {
    qel::LogConfig c;
    EXPECT_THROW(qel::DecodeLogConfig(YAML::Load(doc), c), YAML::Exception) << doc;
  }
}

}  // namespace
