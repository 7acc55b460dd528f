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
  const std::string what = args.empty() ? "" : args.front();
  args.insert(args.begin(), {"git", "-C", dir.string()});
  proc::SpawnOptions o;
  o.argv = std::move(args);
  o.in = proc::Stream::Null();
  proc::Result r = proc::Run(o);
  if (r.error || !r.status.Success()) ADD_FAILURE() << "git " << what << ": " << r.err << r.error.Message();
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.out;
}

// Points HOME at `home` with a git identity named `name`, "main" as the first
// branch, local file transport allowed (submodules) and quiet detached heads;
// the host's system and user configuration are never read.
inline void IsolateGit(const std::filesystem::path& home, const std::string& name) {
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  WriteFile(home / ".gitconfig", "[user]\n\tname = " + name + "\n\temail = test@test.invalid\n" +
                                     "[init]\n\tdefaultBranch = main\n"
                                     "[protocol \"file\"]\n\tallow = always\n"
                                     "[advice]\n\tdetachedHead = false\n");
}

}  // namespace testsupport
