// The README's curl walk-through, run as written (only the port differs)
// against a demo made by scripts/make-demo and served by the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/files.h"
#include "support/service.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// The indented code block below the heading, unindented.
std::string codeBlockAfter(const std::string& markdown, const std::string& heading) {
  // If the heading is absent, find returns npos and substr throws std::out_of_range, so the test
  // fails there instead of running an empty script.
  std::istringstream in(markdown.substr(markdown.find(heading)));
  std::string line, block;
  bool inBlock = false;
  // The stream starts at the heading itself, so its line is dropped before scanning.
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // Only lines indented by four spaces count as code; the indent is cut off, so "    curl -s x"
    // becomes "curl -s x".
    if (line.starts_with("    ")) {
      inBlock = true;
      block += line.substr(4) + "\n";
    } else if (line.empty()) {
      if (inBlock) block += "\n";
    } else if (inBlock) {
      break;
    }
  }
  return block;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

class ReadmeWalkThrough : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart, and remove_all clears what an earlier run with
    // the same id left.
    dir = fs::temp_directory_path() / ("vornake-readme-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
  }
  void TearDown() override {
    // Pid is positive only once the test has spawned the service; Wait reaps it after the kill.
    if (child.Pid() > 0) {
      child.Kill(SIGKILL);
      child.Wait();
    }
    fs::remove_all(dir);
  }

  proc::Result run(std::vector<std::string> argv, const fs::path& cwd) {
    proc::SpawnOptions o;
    o.argv = std::move(argv);
    o.cwd = cwd.string();
    o.in = proc::Stream::Null();
    // vornakectl as installed: on the search path.
    const std::string path =
        testsupport::BinaryPath().substr(0, testsupport::BinaryPath().rfind("/vornake/")) +
        "/vornakectl:" + std::getenv("PATH");
    // GIT_CONFIG_NOSYSTEM keeps the host's system git configuration out, and the empty
    // VORNAKE_TOKEN overrides any token set in the environment.
    o.extraEnv = {"VORNAKE_PORT=" + std::to_string(port), "HOME=" + (dir / "home").string(),
                  "GIT_CONFIG_NOSYSTEM=1", "PATH=" + path, "VORNAKE_TOKEN="};
    return proc::Run(std::move(o));
  }

  fs::path dir;
  int port = testsupport::FreePort();
  proc::Child child;
};

TEST_F(ReadmeWalkThrough, RunsAsWritten) {
  const fs::path source = VORNAKE_SOURCE_DIR;
  const auto made = run({(source / "scripts" / "make-demo").string(), (dir / "demo").string()}, dir);
  ASSERT_EQ(made.status.String(), "exit status 0") << made.err;

  proc::SpawnOptions o;
  o.argv = {testsupport::BinaryPath(), "-conf", (dir / "demo" / "vornake.yaml").string()};
  o.in = proc::Stream::Null();
  o.extraEnv = {"HOME=" + (dir / "home").string()};
  // The child is kept in the fixture so TearDown kills it even when a later assertion fails.
  auto [started, err] = proc::Spawn(o);
  ASSERT_FALSE(err) << err.Message();
  child = std::move(started);
  // Polls the port every 20 ms and gives up after 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!testsupport::PortAccepts(port)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the demo did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const std::string readme = testsupport::ReadFile(source / "README.md");
  const std::string block = codeBlockAfter(readme, "## Building the demo repository");
  // Confirms the extracted block is the full walk-through, down to its delete step.
  ASSERT_THAT(block, HasSubstr("curl -X DELETE"));
  testsupport::WriteFile(
      dir / "walk.sh",
      "set -eo pipefail\n" + replaceAll(block, "localhost:8080", "localhost:" + std::to_string(port)));

  const auto walk = run({"bash", (dir / "walk.sh").string()}, dir);
  ASSERT_EQ(walk.status.String(), "exit status 0") << walk.out << walk.err;
  EXPECT_THAT(walk.out, HasSubstr("images/boot.bin: OK"));
  EXPECT_THAT(walk.out, HasSubstr("images/app.bin: OK"));
  EXPECT_THAT(walk.out, HasSubstr("\"status\": \"cancelled\""));
  EXPECT_THAT(walk.out, HasSubstr("\"status\": \"success\""));
  EXPECT_THAT(walk.out, HasSubstr("exit status 2\n"));
  // vornakectl reports the refusal on standard error, while curl's answers go to standard output.
  EXPECT_THAT(walk.err, HasSubstr("vornakectl: 404 任务不存在"));
  EXPECT_THAT(walk.out, HasSubstr("<svg"));
  // The delete answered, and the task is gone afterwards.
  EXPECT_THAT(walk.out, HasSubstr("\"mesg\": \"任务不存在\""));
}

}  // namespace
