// Test support: real git for fixtures. Git runs without a shell and without
// the host's configuration, under a home directory of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "proc/proc.h"
#include "support/files.h"

namespace testsupport {

// Runs `git -C dir args...` and returns its output with trailing line feeds
// and blanks removed; a failure is a test failure.
inline std::string Git(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::string what;  // the subcommand, past any "-c name=value"
  for (std::size_t i = 0; i < args.size() && what.empty(); ++i) {
    if (args[i] == "-c") {
      ++i;
    } else {
      what = args[i];
    }
  }
  args.insert(args.begin(), {"git", "-C", dir.string()});
  proc::SpawnOptions o;
  o.argv = std::move(args);
  o.in = proc::Stream::Null();
  proc::Result r = proc::Run(o);
  if (r.error || !r.status.Success()) ADD_FAILURE() << "git " << what << ": " << r.err << r.error.Message();
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.out;
}

// Points HOME at `home` (creating it) and keeps git from reading any
// configuration outside it, the system's or one under XDG_CONFIG_HOME: git run
// by the test, and by a service the test starts, sees only what `home` holds.
inline void IsolateHome(const std::filesystem::path& home) {
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

// IsolateHome with a git identity named `name`, "main" as the first branch,
// local file transport allowed (submodules) and quiet detached heads.
inline void IsolateGit(const std::filesystem::path& home, const std::string& name) {
  IsolateHome(home);
  WriteFile(home / ".gitconfig", "[user]\n\tname = " + name + "\n\temail = test@test.invalid\n" +
                                     "[init]\n\tdefaultBranch = main\n"
                                     "[protocol \"file\"]\n\tallow = always\n"
                                     "[advice]\n\tdetachedHead = false\n");
}

// Git as Git runs it, with an author given on the command line only: for a
// test's own commits where HOME holds no configuration, so that the service
// under test meets a host without any, as a fresh one is.
inline std::string GitAsTest(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=Test", "-c", "user.email=test@test.invalid"});
  return Git(dir, std::move(args));
}

// A repository at `repo` whose branch main has one commit, `message`, of the
// executable build script mkimg.sh, the one the service runs by default.
inline void InitScriptRepo(const std::filesystem::path& repo, const std::string& script,
                           const std::string& message) {
  std::filesystem::create_directories(repo);
  GitAsTest(repo, {"init", "-q", "-b", "main"});
  WriteFile(repo / "mkimg.sh", script, std::filesystem::perms(0755));
  GitAsTest(repo, {"add", "."});
  GitAsTest(repo, {"commit", "-q", "-m", message});
}

}  // namespace testsupport
