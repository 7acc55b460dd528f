/*
 * Tests the tov error helpers: Assert and Ensure, which throw tov::Error; Scan on the values
 * Ensure returns; the Catch handlers; and logging and stack traces through a replaceable log
 * writer. The fixture installs a Capture sink before each test and restores the standard-error
 * sink afterwards, so each test sees only its own output. raisedText turns a thrown tov::Error
 * into its message.
 */
#include <gtest/gtest.h>

#include "tov/tov.h"

namespace {

class Capture : public tov::Sink {
 public:
  // Counting calls as well as bytes lets tests check that a message arrives in a single write.
  void Write(std::string_view bytes) override {
    text += bytes;
    ++writes;
  }
  std::string text;
  int writes = 0;
};

// Installs a capturing writer for one test and restores standard error after.
class TovTest : public ::testing::Test {
 protected:
  void SetUp() override { tov::SetLogWriter(sink); }
  void TearDown() override { tov::SetLogWriter(tov::StderrSink()); }
  std::shared_ptr<Capture> sink = std::make_shared<Capture>();
};

std::string raisedText(const std::function<void()>& f) {
  try {
    f();
  } catch (const tov::Error& e) {
    return e.Message();
  }
  // Returned only when f finishes normally. An exception of any other type escapes and fails the
  // test.
  return "<nothing raised>";
}

TEST_F(TovTest, AssertPassesAndRaises) {
  EXPECT_NO_THROW(tov::Assert(nullptr));
  EXPECT_NO_THROW(tov::Assert(true));
  // A null pointer, true and an empty tov::Error all count as passing.
  EXPECT_NO_THROW(tov::Assert(tov::Error()));
  EXPECT_EQ(raisedText([] { tov::Assert(false); }), "assertion failed");
  EXPECT_EQ(raisedText([] { tov::Assert(false, ""); }), "");
  EXPECT_EQ(raisedText([] { tov::Assert(false, "bad %d", 3); }), "bad 3");
  // With no further arguments the message is used as given, so a lone % is not treated as a format
  // directive.
  EXPECT_EQ(raisedText([] { tov::Assert(false, "100%"); }), "100%");
  EXPECT_EQ(raisedText([] { tov::Assert(dyn::Value(42)); }),
            "tov:assert(): expect <error> or <bool>, got <int>");
  // An empty Error passes even when a message is supplied.
  EXPECT_EQ(raisedText([] { tov::Assert(tov::Error(), "x"); }), "<nothing raised>");
}

TEST_F(TovTest, AssertKeepsOrReplacesTheError) {
  const tov::Error err("disk full");
  for (auto check :
       std::vector<std::function<void()>>{[&] { tov::Assert(err); }, [&] { tov::Assert(err, ""); }}) {
    try {
      check();
      FAIL() << "nothing raised";
    } catch (const tov::Error& e) {
      // With no message, or an empty one, the original error object is rethrown. A message
      // replaces it with new text.
      EXPECT_TRUE(e.SameAs(err));
    }
  }
  EXPECT_EQ(raisedText([&] { tov::Assert(err, "open %s", "x"); }), "open x");
}

TEST_F(TovTest, Ensure) {
  // The last value is the status. No values at all is refused, and a passing status is dropped
  // from the result, leaving only the values before it.
  EXPECT_EQ(raisedText([] { tov::Ensure(std::vector<dyn::Value>{}); }), "tov:ensure(): missing values");
  EXPECT_EQ(tov::Ensure(5, tov::Error()).size(), 1u);
  EXPECT_EQ(tov::Ensure(5, nullptr)[0], dyn::Value(5));
  EXPECT_EQ(tov::Ensure(true).size(), 0u);
  EXPECT_EQ(raisedText([] { tov::Ensure(5, false); }), "ensure not ok");
  EXPECT_EQ(raisedText([] { tov::Ensure(5, "text"); }),
            "tov:ensure(): last value must be of type bool or error");
  EXPECT_EQ(raisedText([] { tov::Ensure(5, tov::Error("e")); }), "e");
}

TEST_F(TovTest, Scan) {
  int64_t n = 0;
  std::string s;
  double d = 0;
  // Scan converts an integer for a double target as well, so 2 lands in d as 2.0.
  tov::Ensure(5, "x", 2, nullptr).Scan(&n, &s, &d);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(d, 2.0);

  int64_t untouched = -1;
  EXPECT_EQ(raisedText([&] { tov::Ensure(1, 2, nullptr).Scan(&untouched); }),
            "tov:vals.scan(): number of arguments mismatch");
  // A count mismatch is detected before any target is written.
  EXPECT_EQ(untouched, -1);
  EXPECT_EQ(raisedText([&] { tov::Ensure(1, nullptr).Scan(static_cast<int64_t*>(nullptr)); }),
            "tov:vals.scan(): argument must be pointer");
  int64_t first = 0;
  EXPECT_EQ(raisedText([&] { tov::Ensure(7, "x", nullptr).Scan(&first, &d); }),
            "tov:vals.scan(): argument type mismatch");
  // A type mismatch stops part-way, and the targets before it have already been assigned.
  EXPECT_EQ(first, 7);
}

TEST_F(TovTest, CatchHandlers) {
  tov::Error slot("set by the operation");
  // When the operation throws nothing, the slot keeps what it held.
  tov::Catch(slot, [] {});
  EXPECT_EQ(slot.Message(), "set by the operation");

  tov::Catch(slot, [] { throw std::string("plain text"); });
  EXPECT_EQ(slot.Message(), "plain text");

  sink->text.clear();
  bool called = false;
  tov::Catch(
      [&](tov::Error e) {
        called = true;
        EXPECT_TRUE(e.Empty());
        return tov::Error("from handler");
      },
      [] {});
  EXPECT_TRUE(called);
  // The handler receives an empty error when nothing was thrown, and the error it returns is
  // logged with its message as the first line.
  EXPECT_EQ(sink->text.substr(0, 13), "from handler\n");

  sink->text.clear();
  tov::CatchDynamic(dyn::Value(3), [] {});
  // An argument of a type Catch cannot use is reported through the log instead of being thrown.
  EXPECT_EQ(sink->text.substr(0, sink->text.find('\n')), "tov.Catch(): invalid arg type <int>");
}

void failDeep() {
  tov::Assert(false, "100% broken");
}

TEST_F(TovTest, CatchReportsByTraceLevel) {
  tov::Catch([] { failDeep(); });
  // A sink that is not a standard stream gets the stack: the first frame is
  // the code that called Assert.
  EXPECT_EQ(tov::TraceLevel(), 2);
  // The whole report, the message plus the stack lines, goes out in one write.
  EXPECT_EQ(sink->writes, 1);
  ASSERT_EQ(sink->text.rfind("100% broken\n- (", 0), 0u) << sink->text;
  EXPECT_NE(sink->text.find("tov_test.cpp:"), std::string::npos);
  const auto secondLine = sink->text.substr(sink->text.find('\n') + 1);
  EXPECT_NE(secondLine.find("failDeep"), std::string::npos) << sink->text;
  // Frames inside tov itself are left out of the trace.
  EXPECT_EQ(sink->text.find("tov::"), std::string::npos) << sink->text;

  // A null writer sets the trace level to 0. The Catch and Log calls below only have to return.
  tov::SetLogWriter(nullptr);
  EXPECT_EQ(tov::TraceLevel(), 0);
  tov::Catch([] { failDeep(); });
  tov::Log("nowhere");

  tov::SetLogWriter(tov::StderrSink());
  // The standard-error sink gets level 1, against level 2 for the capturing sink.
  EXPECT_EQ(tov::TraceLevel(), 1);
}

TEST_F(TovTest, LogAddsOneLineFeedInOneWrite) {
  tov::Log("a %d", 1);
  tov::Log("a %d\n", 1);
  // Log adds a line feed only when the text lacks one.
  EXPECT_EQ(sink->text, "a 1\na 1\n");
  EXPECT_EQ(sink->writes, 2);
}

// noinline keeps this function as a frame of its own, so the first frame Trace returns is the test
// body that called it.
__attribute__((noinline)) std::vector<std::string> traceFromHere() {
  auto frames = tov::Trace();
  asm volatile("");  // keeps the call from becoming a tail call
  return frames;
}

TEST_F(TovTest, TraceStartsAboveItsCaller) {
  const auto frames = traceFromHere();
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0].find("TovTest_TraceStartsAboveItsCaller_Test::TestBody"), std::string::npos)
      << frames[0];
  EXPECT_EQ(frames[0].rfind("(/", 0), 0u) << frames[0];
}

}  // namespace
