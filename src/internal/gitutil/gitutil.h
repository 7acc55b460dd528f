// gitutil: the service's only way to look at git repositories. Every query
// runs the git command-line client (by the absolute path Locate found,
// environment inherited, standard input from the null device) as a child
// process and parses what it prints. Nothing here changes after start-up:
// any number of calls may run at once, each blocking its caller until its
// git exits.
//
// The repositories directly below the configured root are trusted by every
// git run, whoever owns them: "-c safe.directory=<that repository>" on git's
// command line, which git passes on to the gits it starts itself. No
// configuration file is ever written for it.
//
// Failures are returned, never thrown: callers choose the reply or the build
// outcome. A git that exits unsuccessfully gives "git <sub-command>: <its
// standard error, trimmed>"; a git that cannot be started gives the start
// error unchanged.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "dyn/value.h"
#include "proc/proc.h"

namespace vornake::gitutil {

template <class T>
struct Result {
  T value{};
  dyn::Error error;  // empty on success
};

// One commit: abbreviated hash, subject line, committer date as
// "YYYY-MM-DD HH:MM:SS". Its JSON form is {"hash", "msg", "time"}.
struct Commit {
  std::string Hash;
  std::string Msg;
  std::string Time;
  bool operator==(const Commit&) const = default;
};

dyn::Value ToValue(const Commit& c);
dyn::Value ToValue(const std::vector<Commit>& commits);

// Settles, once at start-up and before any git runs or any other thread
// exists, where git is (searched in PATH now, never again) and which root's
// repositories every git run trusts. Fails when PATH holds no git. Without it
// (tests, tools) git is searched for at the first run and no repository is
// trusted beyond what git's own configuration says; nor is any with an empty
// root.
dyn::Error Locate(const std::string& repoRoot);

// The argument list of a git run with these arguments in dir: git's path,
// the trust of the repository the run works in (dir, or the directory of a
// leading "-C <dir>") when that is directly below the root, then `args`. For
// callers that start git with options of their own.
std::vector<std::string> Command(const std::string& dir, const std::vector<std::string>& args);

// A git command run on a request's behalf is killed after this long, so a
// hung git never holds a request thread for good.
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
inline proc::RunControl RequestControl() {
  proc::RunControl control;
  control.timeout = kRequestTimeout;
  return control;
}

// Runs git with exactly these arguments in dir (empty: this process's working
// directory) and returns its standard output unchanged. git runs as the
// leader of a process group of its own, so that a time limit or a kill
// through control.started ends it together with what it started (remote
// helpers, ssh). Past control.timeout the error is
// "git <sub-command>: 执行超时（<limit>），已终止".
Result<std::string> Run(const std::string& dir, const std::vector<std::string>& args,
                        const proc::RunControl& control = RequestControl());

// A repository is a directory holding an entry ".git" (directory, or file as
// in a linked worktree), or else both "HEAD" and "objects" (a bare one). Only
// existence is tested.
bool IsRepo(const std::string& path);

// Names of root's child directories that are repositories, in byte order. A
// symbolic link does not count as a directory. Listing failures are returned.
Result<std::vector<std::string>> Repos(const std::string& root);

// Branch names in git's (sorted) order; none for a repository without commits.
Result<std::vector<std::string>> Branches(const std::string& repo);

// Up to n commits reachable from rev, newest first (the first being rev's
// own). rev is only ever read as a revision, never as a path.
Result<std::vector<Commit>> Commits(const std::string& repo, const std::string& rev, int n);

struct VerifiedCommit {
  std::string hash;     // abbreviated
  std::string subject;  // subject line
};

// Resolves a client's commit reference (full or abbreviated hash, branch or
// tag) to a commit. A reference beginning with "-", holding a control byte
// or naming no commit gives "无效的提交号: <ref>" (the first two without
// running git).
Result<VerifiedCommit> VerifyCommit(const std::string& repo, const std::string& ref);

// What a task's creation asks of git: whether `branch` is a branch of the
// repository (a name Branches lists; its failure is the error) and the
// commit a reference names (as VerifyCommit). The usual case takes two git
// runs side by side; whatever that cannot settle is asked the long way, the
// branches listed while the commit is verified, with the same answers.
struct BranchAndCommitResult {
  Result<bool> branch;
  Result<VerifiedCommit> commit;
};
BranchAndCommitResult BranchAndCommit(const std::string& repo, const std::string& branch,
                                      const std::string& ref);

// "git submodule update --init --recursive" in a checkout.
dyn::Error SubmoduleUpdate(const std::string& dir, const proc::RunControl& control = RequestControl());

}  // namespace vornake::gitutil
