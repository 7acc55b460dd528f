// One build from worktree to artifacts: log lines, outcomes, paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "fixture.h"
#include "internal/builder/paths.h"

namespace buildtest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// "<dir>/<twelve digits>_<commit>"
bool isArtifactDir(const std::string& text, const std::string& dir, const std::string& commit) {
  // rfind at position 0 tests for a prefix. For commit "abc1234" the rest must be 13 + 7 = 20
  // characters: twelve digits, then "_abc1234".
  if (text.rfind(dir + "/", 0) != 0) return false;
  std::string rest = text.substr(dir.size() + 1);
  if (rest.size() != 13 + commit.size() || rest.substr(12) != "_" + commit) return false;
  return std::all_of(rest.begin(), rest.begin() + 12, [](char c) { return c >= '0' && c <= '9'; });
}

// Only white space splits, including U+3000 and U+00A0. Quotes and backslashes are kept as
// ordinary characters, so "a 'b c'" gives three words.
TEST(ValidateArgs, SplitsAtWhiteSpaceOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"a", {"a"}},
      {"  a  b\tc\n", {"a", "b", "c"}},
      {"a 'b c'", {"a", "'b", "c'"}},
      {R"(x "y z" w\ v)", {"x", "\"y", "z\"", R"(w\)", "v"}},
      {"--target=fw  -j8", {"--target=fw", "-j8"}},
      {"版本\u30001.2", {"版本", "1.2"}},  // ideographic space
      {"a\u00a0b", {"a", "b"}},            // no-break space
      {"中文参数", {"中文参数"}},
  };
  for (const auto& c : cases) {
    auto [words, err] = vornake::builder::ValidateArgs(c.text);
    EXPECT_FALSE(err) << c.text;
    EXPECT_EQ(words, c.words) << c.text;
  }
}

// dirName cleans the path lexically before dropping its last element. Empty or bare names give
// ".", ".." above the root stays at "/", and a relative path keeps its leading "..". joinPath
// skips empty parts and drops a trailing slash, so two empty parts give "".
TEST(Paths, JoinLexically) {
  using vornake::builder::detail::dirName;
  using vornake::builder::detail::joinPath;
  struct Case {
    std::string path, dir;
  };
  const Case cases[] = {
      {"", "."},
      {"mkimg.sh", "."},
      {"./mkimg.sh", "."},
      {"/w//builds/./fw/feature/x/", "/w/builds/fw/feature"},
      {"/w/builds/fw/main/scripts/../mkimg.sh", "/w/builds/fw/main"},
      {"/../a", "/"},
      {"../a/../../b", "../.."},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(dirName(c.path), c.dir) << c.path;
  EXPECT_EQ(joinPath({"/w", "builds", "fw", "feature/x"}), "/w/builds/fw/feature/x");
  EXPECT_EQ(joinPath({"/w/builds/fw/main", "build_output/"}), "/w/builds/fw/main/build_output");
  EXPECT_EQ(joinPath({"", "logs/3.log"}), "logs/3.log");
  EXPECT_EQ(joinPath({"", ""}), "");
}

// BuildRun gives these tests their own suite name on top of the BuildHost fixture.
class BuildRun : public BuildHost {};

// The script reports its arguments, a file of the submodule and whether an
// earlier output directory is still there, then leaves an image.
const char* const kReportingScript = R"SH(#!/bin/sh
echo "args: $#"
for a in "$@"; do echo "[$a]"; done
cat sub/lib.txt
if [ -e build_output ]; then echo "stale output"; fi
mkdir build_output
echo "image $1" > build_output/image.bin
echo "to stderr" >&2
)SH";

// The first build of a branch creates the worktree with "worktree add"; the second reuses it with
// "checkout -f" and must not see what the first one left behind.
TEST_F(BuildRun, FirstAndSecondBuildOfABranch) {
  fs::path lib = dir_ / "lib";
  fs::create_directories(lib);
  git(lib, {"init", "-q"});
  commitFiles(lib, {{"lib.txt", "library v1\n"}}, "lib");
  fs::path repo = makeRepo("fw", {{"mkimg.sh", kReportingScript, kExec}});
  git(repo, {"submodule", "add", "-q", lib.string(), "sub"});
  const std::string first = commitFiles(repo, {}, "with submodule");
  start(1);

  // The argument text is split only at white space, so the script gets three arguments: a, 'b and
  // c'. The log line keeps the text exactly as submitted.
  const std::int64_t id1 = submit({"fw", "main", "", "a  'b c'"});
  sqon::Record r1 = finished(id1);
  ASSERT_EQ(r1.Str("status"), "success") << buildLog(id1);
  const std::string worktree = (work() / "builds" / "fw" / "main").string();
  EXPECT_TRUE(isArtifactDir(r1.Str("artifact_dir"), "artifacts/fw/main", first)) << r1.Str("artifact_dir");
  EXPECT_EQ(r1.Str("log_path"), "logs/" + std::to_string(id1) + ".log");
  EXPECT_FALSE(r1.Str("started_at").empty());
  EXPECT_FALSE(r1.Str("finished_at").empty());
  // Expected order: git steps, the "$" line, the script's stdout and stderr in the order written,
  // and finally the collection line naming the artifact directory.
  EXPECT_THAT(lines(buildLog(id1)), ElementsAreArray({
                                        "# git worktree add --detach " + worktree + " " + first,
                                        std::string("# git submodule update --init --recursive"),
                                        std::string("# $ mkimg.sh a  'b c'"),
                                        std::string("args: 3"),
                                        std::string("[a]"),
                                        std::string("['b]"),
                                        std::string("[c']"),
                                        std::string("library v1"),
                                        std::string("to stderr"),
                                        "# 产物已收集到 " + r1.Str("artifact_dir"),
                                    }));
  // $1 is "a", so the image holds "image a".
  EXPECT_EQ(ReadFile(work() / r1.Str("artifact_dir") / "image.bin"), "image a\n");
  // build_output is gone from the worktree after collection. Without that, the second build's
  // script would print "stale output".
  EXPECT_FALSE(fs::exists(fs::path(worktree) / "build_output"));
  // Masking with 0777 ignores file-type and special bits, leaving only the 0644 permission bits to
  // compare.
  EXPECT_EQ(fs::status(work() / r1.Str("log_path")).permissions() & fs::perms(0777), fs::perms(0644));

  // Output left behind in the worktree must not reach the next build.
  WriteFile(fs::path(worktree) / "build_output" / "old.bin", "old");
  const std::string second = commitFiles(repo, {{"README", "second\n"}}, "second");
  // Text made only of spaces gives zero arguments, yet the "$" line still echoes the spaces after
  // the script name.
  const std::int64_t id2 = submit({"fw", "main", second, "   "});
  sqon::Record r2 = finished(id2);
  ASSERT_EQ(r2.Str("status"), "success") << buildLog(id2);
  EXPECT_THAT(lines(buildLog(id2)), ElementsAreArray({
                                        "# git checkout -f --detach " + second,
                                        std::string("# git submodule update --init --recursive"),
                                        std::string("# $ mkimg.sh    "),
                                        std::string("args: 0"),
                                        std::string("library v1"),
                                        std::string("to stderr"),
                                        "# 产物已收集到 " + r2.Str("artifact_dir"),
                                    }));
  // commitFiles returns the short hash, so it compares directly with "rev-parse --short".
  EXPECT_EQ(git(worktree, {"rev-parse", "--short", "HEAD"}), second);
  // old.bin was planted in build_output before this build; it must not appear among the new
  // artifacts, while the first build's artifacts stay in place.
  EXPECT_FALSE(fs::exists(work() / r2.Str("artifact_dir") / "old.bin"));
  EXPECT_TRUE(fs::exists(work() / r1.Str("artifact_dir") / "image.bin"));
}

// Each case builds in its own repository named after the case, so worktrees and artifact
// directories never collide. All six are queued before any result is read.
TEST_F(BuildRun, OutcomesOfScriptsAndGit) {
  struct Case {
    std::string name;
    std::vector<File> files;
    std::string commit;  // empty: the head
    std::string status;
    bool artifacts;
    std::string lastLine;     // of the build log; a prefix
    std::string serviceLine;  // after "build #<id>: "; empty: none expected
  };
  const std::vector<Case> cases = {
      {"exit3",
       {{"mkimg.sh", "#!/bin/sh\nmkdir build_output\necho partial > build_output/p\nexit 3\n", kExec}},
       "",
       "failed",
       true,
       "# 产物已收集到 artifacts/exit3/main/",
       ""},
      {"signal",
       {{"mkimg.sh", "#!/bin/sh\necho dying\nkill -TERM $$\nsleep 5\n", kExec}},
       "",
       "failed",
       false,
       "# 未找到产出目录 build_output",
       ""},
      {"nooutput",
       {{"mkimg.sh", "#!/bin/sh\necho nothing to leave\n", kExec}},
       "",
       "success",
       false,
       "# 未找到产出目录 build_output",
       ""},
      {"missing",
       {{"README", "no script here\n"}},
       "",
       "failed",
       false,
       "# 编译脚本不存在: mkimg.sh",
       "编译脚本不存在: mkimg.sh"},
      {"noexec",
       {{"mkimg.sh", "#!/bin/sh\ntouch ran\nmkdir build_output\n", fs::perms(0644)}},
       "",
       "failed",
       false,
       "# 编译脚本没有可执行权限: mkimg.sh",
       "编译脚本没有可执行权限: mkimg.sh"},
      {"badcommit",
       {{"mkimg.sh", "#!/bin/sh\n", kExec}},
       "deadbeef",
       "failed",
       false,
       "# 创建 worktree 失败: git ",
       "创建 worktree 失败: git "},
  };
  for (const auto& c : cases) makeRepo(c.name, c.files);
  start(4);
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) ids.push_back(submit({c.name, "main", c.commit, ""}));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    sqon::Record r = finished(ids[i]);
    EXPECT_EQ(r.Str("status"), c.status);
    // Artifacts are collected whenever build_output exists, even after a failed exit, as the exit3
    // case shows.
    EXPECT_EQ(!r.Str("artifact_dir").empty(), c.artifacts) << r.Str("artifact_dir");
    std::vector<std::string> log = lines(buildLog(ids[i]));
    ASSERT_FALSE(log.empty());
    // rfind at 0 tests for a prefix, because the artifact path and git's error text vary between
    // runs.
    EXPECT_EQ(log.back().rfind(c.lastLine, 0), 0u) << log.back();
    std::string logged = ReadFile(HostEnvironment::ServiceLog());
    std::string prefix = "build #" + std::to_string(ids[i]) + ": ";
    // Only failures before the script starts (missing, noexec, bad commit) are written to the
    // service log; a script's own exit is not.
    if (c.serviceLine.empty()) {
      EXPECT_THAT(logged, ::testing::Not(HasSubstr(prefix)));
    } else {
      EXPECT_THAT(logged, HasSubstr(prefix + c.serviceLine));
    }
  }
  // Script exits appear in the log, in the system's words.
  EXPECT_THAT(buildLog(ids[0]), HasSubstr("# 编译脚本退出: exit status 3\n"));
  // The partial output written before "exit 3" is still collected.
  EXPECT_EQ(ReadFile(work() / row(ids[0]).Str("artifact_dir") / "p"), "partial\n");
  EXPECT_THAT(buildLog(ids[1]), HasSubstr("dying\n# 编译脚本退出: signal: terminated\n"));
  // The noexec script never ran, since its "ran" file is absent; the permission check comes before
  // the start.
  EXPECT_FALSE(fs::exists(work() / "builds" / "noexec" / "main" / "ran"));
  EXPECT_EQ(lines(buildLog(ids[3])).back(), "# 编译脚本不存在: mkimg.sh");
}

// From its creation on, every git this process starts (builds included)
// notes its command line in a file: git's trace2, set in the test's global
// configuration and taken out again at the end.
class GitStarts {
 public:
  // saved_ is read before the trace2 section is appended, so the destructor puts the global
  // configuration back as it was.
  explicit GitStarts(const fs::path& trace)
      : config_(fs::path(std::getenv("HOME")) / ".gitconfig"), saved_(ReadFile(config_)), trace_(trace) {
    WriteFile(config_, saved_ + "[trace2]\n\tnormalTarget = " + trace.string() + "\n");
  }
  ~GitStarts() { WriteFile(config_, saved_); }

  // The command lines of the gits started since the last call.
  std::vector<std::string> Since() {
    const std::string text = ReadFile(trace_);
    std::vector<std::string> started;
    // min keeps substr from throwing if the trace file is shorter than what was already seen.
    for (const auto& line : lines(text.substr(std::min(seen_, text.size())))) {
      const auto at = line.find(" start ");
      // Seven is the length of " start "; the rest of the line is the command line.
      if (at != std::string::npos) started.push_back(line.substr(at + 7));
    }
    seen_ = text.size();
    return started;
  }

 private:
  fs::path config_;
  std::string saved_;
  fs::path trace_;
  std::size_t seen_ = 0;
};

// A commit without .gitmodules gets no submodule step, its log line saying
// it was skipped; the checkout is then the build's only git run, started by
// git's absolute path. A commit with a submodule gets the step, also in the
// worktree that built one without.
TEST_F(BuildRun, SubmoduleStepOnlyForCommitsWithGitmodules) {
  fs::path lib = dir_ / "sublib";
  fs::create_directories(lib);
  git(lib, {"init", "-q"});
  commitFiles(lib, {{"lib.txt", "library\n"}}, "lib");
  const std::string script =
      "#!/bin/sh\nif [ -e .gitmodules ]; then cat sub/lib.txt; else echo no submodule; fi\n";
  fs::path repo = makeRepo("fw", {{"mkimg.sh", script, kExec}});
  // plain is the head before the submodule is added, so it has no .gitmodules.
  const std::string plain = git(repo, {"rev-parse", "--short", "HEAD"});
  git(repo, {"submodule", "add", "-q", lib.string(), "sub"});
  const std::string withSub = commitFiles(repo, {}, "with submodule");
  const std::string skipped = "# git submodule update --init --recursive（跳过：提交中没有 .gitmodules）";
  const std::string worktree = (work() / "builds" / "fw" / "main").string();

  GitStarts gits(dir_ / "trace2");
  start(1);
  struct Step {
    std::string commit;
    bool submodules;
  };
  // Added without, checked out without, with, and without again.
  for (const Step& step : {Step{plain, false}, Step{plain, false}, Step{withSub, true}, Step{plain, false}}) {
    SCOPED_TRACE(step.commit);
    // Discards the git runs from repository setup and earlier steps, so that only this build's
    // runs are compared.
    gits.Since();
    const std::int64_t id = submit({"fw", "main", step.commit, ""});
    ASSERT_EQ(finished(id).Str("status"), "success") << buildLog(id);
    const std::vector<std::string> log = lines(buildLog(id));
    // The lines are: 0 the worktree or checkout step, 1 the submodule step, 2 the "$" line, 3 the
    // script's first output.
    ASSERT_GE(log.size(), 3u);
    const std::vector<std::string> started = gits.Since();
    const bool submoduleRan = std::any_of(started.begin(), started.end(), [](const std::string& c) {
      return c.find("submodule update --init --recursive") != std::string::npos;
    });
    EXPECT_EQ(submoduleRan, step.submodules) << ::testing::PrintToString(started);
    if (step.submodules) {
      EXPECT_EQ(log[1], "# git submodule update --init --recursive");
      EXPECT_EQ(log[3], "library");
      continue;
    }
    EXPECT_EQ(log[1], skipped);
    EXPECT_EQ(log[3], "no submodule");
    // The first step adds the worktree. Only the later checkout builds are held to a single git
    // run.
    if (log[0].starts_with("# git checkout")) {
      const std::string checkout = "checkout -f --detach " + step.commit;
      EXPECT_THAT(started, ElementsAre(HasSubstr(checkout))) << worktree;
      ASSERT_FALSE(started.empty());
      // The trace2 command line starts with the program path, so a leading '/' shows git was
      // started by absolute path.
      EXPECT_EQ(started[0].front(), '/') << started[0];
    }
  }
}

// A branch with a slash becomes nested directories under builds and artifacts. pwd shows the
// script runs in its own subdirectory, and "out" is found relative to the worktree root, where
// ../out from tools lands.
TEST_F(BuildRun, NestedBranchAndScriptInASubdirectory) {
  fs::path repo = makeRepo("fw", {{"README", "x\n"}});
  git(repo, {"checkout", "-q", "-b", "feature/x"});
  const std::string commit = commitFiles(
      repo, {{"tools/mkimg.sh", "#!/bin/sh\npwd\nmkdir ../out\necho \"$@\" > ../out/args\n", kExec}},
      "tools");
  start(1, "tools/mkimg.sh", "out");

  const std::int64_t id = submit({"fw", "feature/x", "", "-j2 V=1"});
  sqon::Record r = finished(id);
  ASSERT_EQ(r.Str("status"), "success") << buildLog(id);
  const fs::path worktree = work() / "builds" / "fw" / "feature" / "x";
  EXPECT_THAT(lines(buildLog(id)),
              ElementsAre("# git worktree add --detach " + worktree.string() + " " + commit,
                          "# git submodule update --init --recursive（跳过：提交中没有 .gitmodules）",
                          "# $ tools/mkimg.sh -j2 V=1", (worktree / "tools").string(),
                          "# 产物已收集到 " + r.Str("artifact_dir")));
  EXPECT_TRUE(isArtifactDir(r.Str("artifact_dir"), "artifacts/fw/feature/x", commit))
      << r.Str("artifact_dir");
  EXPECT_EQ(ReadFile(work() / r.Str("artifact_dir") / "args"), "-j2 V=1\n");
}

// Two builds of one commit submitted back to back must get distinct artifact directories, so
// neither overwrites the other.
TEST_F(BuildRun, SameCommitTwiceInOneMinuteKeepsBothArtifacts) {
  makeRepo("fw", {{"mkimg.sh", "#!/bin/sh\nmkdir build_output\necho \"$1\" > build_output/which\n", kExec}});
  start(1);
  const std::int64_t a = submit({"fw", "main", "", "first"});
  const std::int64_t b = submit({"fw", "main", "", "second"});
  sqon::Record ra = finished(a), rb = finished(b);
  ASSERT_EQ(ra.Str("status"), "success");
  ASSERT_EQ(rb.Str("status"), "success");
  EXPECT_NE(ra.Str("artifact_dir"), rb.Str("artifact_dir"));
  EXPECT_EQ(ReadFile(work() / ra.Str("artifact_dir") / "which"), "first\n");
  EXPECT_EQ(ReadFile(work() / rb.Str("artifact_dir") / "which"), "second\n");
}

TEST_F(BuildRun, LogFileThatCannotBeOpenedFailsTheTask) {
  makeRepo("fw", {{"mkimg.sh", "#!/bin/sh\n", kExec}});
  // With the logs directory removed, opening the build log fails.
  fs::remove_all(work() / "logs");
  start(1);
  const std::int64_t id = submit({"fw", "main", "", ""});
  sqon::Record r = finished(id);
  EXPECT_EQ(r.Str("status"), "failed");
  EXPECT_EQ(r.Str("log_path"), "");
  EXPECT_THAT(ReadFile(HostEnvironment::ServiceLog()),
              HasSubstr("build #" + std::to_string(id) + ": open log: "));
  // No worktree is created, so the log is opened before any git step runs.
  EXPECT_FALSE(fs::exists(work() / "builds" / "fw"));
}

}  // namespace
}  // namespace buildtest
