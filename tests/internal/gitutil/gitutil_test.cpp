#include "internal/gitutil/gitutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dyn/json.h"
#include "proc/proc.h"
#include "support/files.h"
#include "support/git.h"

namespace fs = std::filesystem;
namespace gitutil = vornake::gitutil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

constexpr auto& git = testsupport::Git;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Restores an environment variable at scope exit.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A stand-in git in `bin`, found first along PATH, that gitutil runs for as
// long as this lives: git is looked up once, so it is looked up again on
// both ends (Locate, as start-up does; no root is trusted).
class StandInGit {
 public:
  explicit StandInGit(const fs::path& bin) : path_(std::in_place, "PATH", bin.string() + ":/usr/bin:/bin") {
    EXPECT_FALSE(gitutil::Locate(""));
  }
  ~StandInGit() {
    path_.reset();
    EXPECT_FALSE(gitutil::Locate(""));
  }

 private:
  std::optional<ScopedEnv> path_;
};

// One set of real repositories for the whole suite, made with the git CLI
// under a private HOME so the host's git configuration stays out:
//
//   root/a    three commits on main (dated, "first" "second" "third"), branch
//             dev, branch feature/x (from "second" plus "fourth"), annotated
//             tag v1 and lightweight tag v0 on "second", a file README
//   root/b    linked worktree of a (its .git is a file)
//   root/c    bare clone of a
//   root/Zed  empty repository, no commits
//   root/d    directory with HEAD only      root/e   plain file
//   root/f    symbolic link to a            root/h   plain directory
class GitFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "gitutil_test.XXXXXX").string();
    base_ = fs::canonical(mkdtemp(tmpl.data()));
    root_ = base_ / "root";
    fs::create_directories(root_);
    fs::create_directories(base_ / "home");
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base_ / "home").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CEILING_DIRECTORIES", base_.c_str(), 1);
    writeFile(base_ / "home/.gitconfig",
              "[user]\n\tname = Fixture\n\temail = fixture@example.com\n"
              "[init]\n\tdefaultBranch = main\n"
              "[protocol \"file\"]\n\tallow = always\n");

    const fs::path a = root_ / "a";
    fs::create_directories(a);
    git(a, {"init", "-q"});
    commit(a, "README", "first", "2024-01-02 03:04:05 +0800");
    commit(a, "file1", "second", "2024-01-03 13:14:15 +0800");
    git(a, {"tag", "-a", "v1", "-m", "release one"});
    git(a, {"tag", "v0"});
    git(a, {"branch", "dev"});
    git(a, {"branch", "feature/x"});
    commit(a, "file2", "third", "2024-01-04 23:59:58 +0000");
    git(a, {"checkout", "-q", "feature/x"});
    commit(a, "file3", "fourth", "2024-01-05 00:00:01 +0000");
    git(a, {"checkout", "-q", "main"});
    git(a, {"worktree", "add", "-q", (root_ / "b").string(), "dev"});
    git(root_, {"clone", "-q", "--bare", "a", "c"});
    fs::create_directories(root_ / "Zed");
    git(root_ / "Zed", {"init", "-q"});
    writeFile(root_ / "d/HEAD", "ref: refs/heads/main\n");
    writeFile(root_ / "e", "not a directory\n");
    fs::create_directory_symlink(a, root_ / "f");
    fs::create_directories(root_ / "h");
  }

  static void TearDownTestSuite() { fs::remove_all(base_); }

  static void commit(const fs::path& repo, const std::string& file, const std::string& subject,
                     const std::string& date) {
    writeFile(repo / file, subject + "\n");
    git(repo, {"add", file});
    ScopedEnv committer("GIT_COMMITTER_DATE", date);
    ScopedEnv author("GIT_AUTHOR_DATE", date);
    git(repo, {"commit", "-q", "-m", subject});
  }

  static std::string shortHash(const std::string& rev) {
    return trimmed(git(root_ / "a", {"rev-parse", "--short", rev}));
  }
  static std::string fullHash(const std::string& rev) {
    return trimmed(git(root_ / "a", {"rev-parse", rev}));
  }

  static std::string repo(const std::string& name) { return (root_ / name).string(); }

  static fs::path base_;
  static fs::path root_;
};

fs::path GitFixture::base_;
fs::path GitFixture::root_;

TEST_F(GitFixture, IsRepoAndReposFollowTheRepositoryRule) {
  const std::map<std::string, bool> isRepo = {
      {"a", true},  {"b", true}, {"c", true},  {"Zed", true},   {"d", false},
      {"e", false}, {"f", true}, {"h", false}, {"none", false},
  };
  for (const auto& [name, want] : isRepo) EXPECT_EQ(gitutil::IsRepo(repo(name)), want) << name;

  // Byte order puts "Zed" first; the symbolic link f is no directory entry.
  auto repos = gitutil::Repos(root_.string());
  ASSERT_FALSE(repos.error) << repos.error.Message();
  EXPECT_THAT(repos.value, ElementsAre("Zed", "a", "b", "c"));

  auto empty = gitutil::Repos(repo("h"));
  EXPECT_FALSE(empty.error);
  EXPECT_THAT(empty.value, IsEmpty());

  auto missing = gitutil::Repos(repo("none"));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error.Message(), "open " + repo("none") + ": No such file or directory");
}

TEST_F(GitFixture, BranchesAreListedInGitOrder) {
  struct Case {
    std::string repo;
    std::vector<std::string> want;
  } cases[] = {
      {"a", {"dev", "feature/x", "main"}},
      {"b", {"dev", "feature/x", "main"}},
      {"c", {"dev", "feature/x", "main"}},
      {"Zed", {}},
  };
  for (const auto& c : cases) {
    auto got = gitutil::Branches(repo(c.repo));
    ASSERT_FALSE(got.error) << c.repo << ": " << got.error.Message();
    EXPECT_EQ(got.value, c.want) << c.repo;
  }

  auto notRepo = gitutil::Branches(repo("h"));
  ASSERT_TRUE(notRepo.error);
  EXPECT_THAT(notRepo.error.Message(), StartsWith("git branch: fatal: not a git repository"));
}

TEST_F(GitFixture, CommitsAreNewestFirstWithHashSubjectAndTime) {
  auto got = gitutil::Commits(repo("a"), "main", 30);
  ASSERT_FALSE(got.error) << got.error.Message();
  EXPECT_THAT(got.value, ElementsAre(gitutil::Commit{shortHash("main"), "third", "2024-01-04 23:59:58"},
                                     gitutil::Commit{shortHash("main~1"), "second", "2024-01-03 13:14:15"},
                                     gitutil::Commit{shortHash("main~2"), "first", "2024-01-02 03:04:05"}));

  struct Case {
    std::string repo, rev;
    int n;
    std::vector<std::string> subjects;
  } cases[] = {
      {"a", "main", 1, {"third"}},           {"a", "feature/x", 2, {"fourth", "second"}},
      {"a", "v1", 30, {"second", "first"}},  {"a", fullHash("v0"), 30, {"second", "first"}},
      {"b", "dev", 30, {"second", "first"}}, {"c", "feature/x", 30, {"fourth", "second", "first"}},
  };
  for (const auto& c : cases) {
    auto r = gitutil::Commits(repo(c.repo), c.rev, c.n);
    ASSERT_FALSE(r.error) << c.rev << ": " << r.error.Message();
    std::vector<std::string> subjects;
    for (const auto& commit : r.value) subjects.push_back(commit.Msg);
    EXPECT_EQ(subjects, c.subjects) << c.repo << " " << c.rev;
  }
  EXPECT_EQ(gitutil::Commits(repo("a"), "feature/x", 1).value.at(0).Hash, shortHash("feature/x"));
}

// The revision is never read as a path: README is a file of the worktree.
TEST_F(GitFixture, CommitsRefuseUnknownRevisionsWithGitsMessage) {
  struct Case {
    std::string repo, rev, message;
  } cases[] = {
      {"a", "nosuch", "git log: fatal: bad revision 'nosuch'"},
      {"a", "README", "git log: fatal: bad revision 'README'"},
      {"Zed", "main", "git log: fatal: bad revision 'main'"},
  };
  for (const auto& c : cases) {
    auto r = gitutil::Commits(repo(c.repo), c.rev, 5);
    ASSERT_TRUE(r.error) << c.rev;
    EXPECT_EQ(r.error.Message(), c.message);
    EXPECT_THAT(r.value, IsEmpty());
  }
}

TEST_F(GitFixture, CommitJsonHasHashMsgTime) {
  gitutil::Commit c{"abc1234", "fix <x> & y", "2024-01-02 03:04:05"};
  EXPECT_EQ(dyn::ToJSON(gitutil::ToValue(std::vector<gitutil::Commit>{c})),
            R"([{"hash":"abc1234","msg":"fix \u003cx\u003e \u0026 y","time":"2024-01-02 03:04:05"}])");
  EXPECT_EQ(dyn::ToJSON(gitutil::ToValue(std::vector<gitutil::Commit>{})), "[]");
}

TEST_F(GitFixture, VerifyCommitResolvesReferencesToCommits) {
  const std::string second = shortHash("v1^{commit}");
  struct Case {
    std::string ref, hash, subject;
  } cases[] = {
      {fullHash("main~1"), second, "second"},
      {second, second, "second"},
      {"v1", second, "second"},
      {"v0", second, "second"},
      {"feature/x", shortHash("feature/x"), "fourth"},
      {"main", shortHash("main"), "third"},
  };
  for (const auto& c : cases) {
    auto r = gitutil::VerifyCommit(repo("a"), c.ref);
    ASSERT_FALSE(r.error) << c.ref << ": " << r.error.Message();
    EXPECT_EQ(r.value.hash, c.hash) << c.ref;
    EXPECT_EQ(r.value.subject, c.subject) << c.ref;
  }
}

TEST_F(GitFixture, VerifyCommitRefusesWhatNamesNoCommit) {
  struct Case {
    std::string repo, ref;
  } cases[] = {
      {"a", fullHash("main^{tree}")}, {"a", "nosuch"}, {"a", "README"}, {"a", "-x"},
      {"a", "--output=/tmp/x"},       {"Zed", "HEAD"}, {"h", "main"},
  };
  for (const auto& c : cases) {
    auto r = gitutil::VerifyCommit(repo(c.repo), c.ref);
    ASSERT_TRUE(r.error) << c.ref;
    EXPECT_EQ(r.error.Message(), "无效的提交号: " + c.ref);
  }
}

// A reference beginning with "-" is refused before any git starts: the git
// found through PATH here only records that it ran.
TEST_F(GitFixture, VerifyCommitRefusesOptionLikeReferencesWithoutRunningGit) {
  const fs::path bin = base_ / "fakebin";
  const fs::path marker = base_ / "git-ran";
  writeFile(bin / "git", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  StandInGit standIn(bin);

  EXPECT_EQ(gitutil::VerifyCommit(repo("a"), "-x").error.Message(), "无效的提交号: -x");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(gitutil::VerifyCommit(repo("a"), "x").error.Message(), "无效的提交号: x");
  EXPECT_TRUE(fs::exists(marker)) << "the recording git was not the one started";
}

// A git that hangs (here one that starts a child and waits for it, as a
// submodule fetch from an unreachable host would) ends at its time limit with
// the limit's error, and nothing it started is left running. The handle given
// to `started` kills it just the same before the limit.
TEST_F(GitFixture, AHungGitEndsAtItsLimitWithEverythingItStarted) {
  const fs::path bin = base_ / "hungbin";
  const fs::path pids = base_ / "hung-pids";
  writeFile(bin / "git", "#!/bin/sh\nsleep 1000 &\necho $! >> '" + pids.string() + "'\necho $$ >> '" +
                             pids.string() + "'\nwait\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  StandInGit standIn(bin);

  struct Case {
    const char* name;
    proc::RunControl control;
    std::string error;
  };
  const Case cases[] = {
      {"time limit",
       {.timeout = std::chrono::milliseconds(300), .started = nullptr},
       "git fetch: 执行超时（300ms），已终止"},
      {"killed through its handle",
       {.timeout = std::chrono::seconds(60),
        .started =
            [](const std::shared_ptr<proc::Child>& child) {
              std::thread([child] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                child->KillGroup(SIGKILL);
              }).detach();
            }},
       "git fetch: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(pids);
    const auto start = std::chrono::steady_clock::now();
    auto r = gitutil::Run(repo("a"), {"fetch", "origin"}, tc.control);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.error.Message(), StartsWith(tc.error));
    std::ifstream in(pids);
    int count = 0;
    for (pid_t pid; in >> pid; ++count) {
      bool gone = false;
      for (int i = 0; i < 500 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(gone) << "pid " << pid << " is left";
    }
    EXPECT_EQ(count, 2);
  }
}

// The git found through PATH before a test puts a stand-in in front of it.
std::string realGit() {
  std::string dirs = std::getenv("PATH");
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  ADD_FAILURE() << "no git on PATH";
  return "git";
}

// The subject comes from the very commit the reference resolved to: a
// subject offered with any other hash is not taken. The stand-in answers the
// early subject query with another commit; everything else reaches git.
TEST_F(GitFixture, VerifyCommitTakesASubjectOnlyWithTheResolvedHash) {
  const fs::path bin = base_ / "wrongbin";
  writeFile(bin / "git",
            "#!/bin/sh\n"
            "if [ \"$1\" = log ] && [ \"$3\" = '--pretty=format:%h%x1f%s' ]; then\n"
            "  printf '0000000\\037not this one'; exit 0\n"
            "fi\n"
            "exec '" +
                realGit() + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  StandInGit standIn(bin);
  for (const std::string ref : {"main", "v1", "feature/x"}) {
    auto r = gitutil::VerifyCommit(repo("a"), ref);
    ASSERT_FALSE(r.error) << ref << ": " << r.error.Message();
    EXPECT_EQ(r.value.hash, shortHash(ref + "^{commit}")) << ref;
    EXPECT_EQ(r.value.subject, trimmed(git(root_ / "a", {"log", "-n1", "--format=%s", ref}))) << ref;
  }
}

// Both answers equal what Branches and VerifyCommit say, failures included.
// The usual case, a branch stored loose or packed and a plain reference,
// takes one git run (the stand-in writes down each run's command).
TEST_F(GitFixture, BranchAndCommitAnswerAsBranchesAndVerifyCommit) {
  const fs::path bin = base_ / "countbin";
  const fs::path marks = base_ / "marks";
  writeFile(bin / "git",
            "#!/bin/sh\necho \"$1\" >> '" + marks.string() + "/runs'\nexec '" + realGit() + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  struct Case {
    std::string repo, branch, ref;
    std::size_t runs;  // git runs; 0: not counted (the long way)
  } cases[] = {
      {"a", "main", "main", 1},
      {"a", "dev", "v1", 1},
      {"a", "feature/x", "feature/x", 1},
      {"c", "feature/x", "v0", 1},  // bare, its refs packed
      {"b", "dev", "main", 0},      // a linked worktree: git is asked
      {"a", "main", "nosuch", 0},
      {"a", "nosuch", "main", 0},
      {"a", "v1", "main", 0},  // a tag is no branch
      {"c", "v1", "main", 0},
      {"a", "main~1", "main", 0},  // resolves, yet names no branch
      {"a", "../../HEAD", "main", 0},
      {"a", "main", "dev..main", 0},
      {"a", "main", "main^@", 0},
      {"h", "main", "main", 0},
      {"Zed", "main", "HEAD", 0},
  };
  for (const auto& c : cases) {
    const std::string what = c.repo + " " + c.branch + " " + c.ref;
    const auto branches = gitutil::Branches(repo(c.repo));
    const auto commit = gitutil::VerifyCommit(repo(c.repo), c.ref);
    fs::remove_all(marks);
    fs::create_directories(marks);
    StandInGit standIn(bin);
    const auto both = gitutil::BranchAndCommit(repo(c.repo), c.branch, c.ref);
    EXPECT_EQ(both.branch.value,
              std::find(branches.value.begin(), branches.value.end(), c.branch) != branches.value.end())
        << what;
    EXPECT_EQ(both.branch.error.Message(), branches.error.Message()) << what;
    EXPECT_EQ(both.commit.value.hash, commit.value.hash) << what;
    EXPECT_EQ(both.commit.value.subject, commit.value.subject) << what;
    EXPECT_EQ(both.commit.error.Message(), commit.error.Message()) << what;
    if (c.runs != 0) {
      std::istringstream runs(testsupport::ReadFile(marks / "runs"));
      std::size_t n = 0;
      for (std::string line; std::getline(runs, line);) ++n;
      EXPECT_EQ(n, c.runs) << what;
    }
  }
}

TEST_F(GitFixture, RunReturnsOutputUnchangedAndFailuresInGitForm) {
  auto out = gitutil::Run(repo("a"), {"show", "-s", "--format=%s%n", "main"});
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.value, "third\n\n");

  // No directory: git runs where this process is.
  auto here = gitutil::Run("", {"-C", repo("a"), "rev-parse", "--short", "HEAD"});
  ASSERT_FALSE(here.error);
  EXPECT_EQ(here.value, shortHash("HEAD") + "\n");

  auto failed = gitutil::Run(repo("a"), {"cat-file", "-t", "nosuch"});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error.Message(), "git cat-file: fatal: Not a valid object name nosuch");

  auto noDir = gitutil::Run(repo("none"), {"status"});
  ASSERT_TRUE(noDir.error);
  EXPECT_EQ(noDir.error.Message(), "chdir " + repo("none") + ": No such file or directory");

  // git is searched for in PATH once, not at every run: a PATH without git
  // later changes nothing, and Locate, which start-up calls, says so.
  const std::string empty = (base_ / "empty-path").string();
  ScopedEnv path("PATH", empty);
  EXPECT_FALSE(gitutil::Run(repo("a"), {"status"}).error);
  EXPECT_EQ(gitutil::Locate(root_.string()).Message(), "\"git\" not found in PATH (" + empty + ")");
}

// A repository of the root that another user owns is one git calls of
// dubious ownership (root included); once Locate has named the root, every
// run trusts the root's repository it works in, and only that one.
TEST_F(GitFixture, RepositoriesOfTheRootAreTrustedWhoeverOwnsThem) {
  const fs::path root = base_ / "foreign";
  const fs::path fw = root / "fw";
  git(base_, {"clone", "-q", (root_ / "a").string(), fw.string()});
  for (const auto& e : fs::recursive_directory_iterator(fw))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(fw.c_str(), 65534, 65534), 0);

  const auto refused = gitutil::Branches(fw.string());
  ASSERT_TRUE(refused.error);
  EXPECT_THAT(refused.error.Message(), ::testing::HasSubstr("dubious ownership"));

  ASSERT_FALSE(gitutil::Locate(root.string()));
  const auto listed = gitutil::Branches(fw.string());
  ASSERT_FALSE(listed.error) << listed.error.Message();
  EXPECT_THAT(listed.value, ::testing::Contains("main"));
  EXPECT_FALSE(gitutil::Run("", {"-C", fw.string(), "rev-parse", "HEAD"}).error);

  const std::string trust = "safe.directory=" + fs::canonical(fw).string();
  const auto inRoot = gitutil::Command(fw.string(), {"status"});
  EXPECT_THAT(inRoot, ::testing::ElementsAre(::testing::StartsWith("/"), "-c", trust, "status"));
  EXPECT_THAT(gitutil::Command("", {"-C", fw.string(), "log"}),
              ::testing::ElementsAre(::testing::_, "-c", trust, "-C", fw.string(), "log"));
  // Outside the root, and the root itself, nothing is trusted.
  for (const fs::path& other : {root_ / "a", root, fw / "sub"}) {
    EXPECT_THAT(gitutil::Command(other.string(), {"status"}), ::testing::ElementsAre(::testing::_, "status"))
        << other;
  }
}

TEST_F(GitFixture, SubmoduleUpdateChecksOutSubmodules) {
  const fs::path lib = base_ / "sub/lib";
  const fs::path app = base_ / "sub/app";
  fs::create_directories(lib);
  fs::create_directories(app);
  git(lib, {"init", "-q"});
  commit(lib, "lib.c", "lib", "2024-02-01 00:00:00 +0000");
  git(app, {"init", "-q"});
  git(app, {"submodule", "add", "-q", lib.string(), "lib"});
  git(app, {"commit", "-q", "-m", "add lib"});
  const fs::path checkout = base_ / "sub/checkout";
  git(app, {"worktree", "add", "-q", "--detach", checkout.string(), "HEAD"});
  ASSERT_FALSE(fs::exists(checkout / "lib/lib.c"));

  auto err = gitutil::SubmoduleUpdate(checkout.string());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(fs::exists(checkout / "lib/lib.c"));

  auto notRepo = gitutil::SubmoduleUpdate(repo("h"));
  ASSERT_TRUE(notRepo);
  EXPECT_THAT(notRepo.Message(), StartsWith("git submodule: fatal: not a git repository"));
}

TEST_F(GitFixture, QueriesRunConcurrently) {
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  const std::string head = shortHash("main");
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto c = gitutil::Commits(repo("a"), "main", 3);
        auto v = gitutil::VerifyCommit(repo("c"), "v1");
        if (c.error || c.value.size() != 3 || c.value[0].Hash != head || v.error ||
            v.value.subject != "second") {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
