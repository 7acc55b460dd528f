// Whether this process can build from each repository: a build registers
// its worktree in the repository (git worktree add writes below
// .git/worktrees), so reading the repository is not enough.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dyn/format.h"
#include "internal/builder/builder.h"
#include "internal/builder/paths.h"
#include "internal/gitutil/gitutil.h"

namespace vornake::builder {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory holding the repository's worktree registrations; empty when
// the repository keeps its git directory elsewhere (.git is a file).
std::string worktreesDir(const std::string& repoPath) {
  const std::string dotGit = detail::joinPath({repoPath, ".git"});
  if (isDirectory(dotGit)) return detail::joinPath({dotGit, "worktrees"});
  struct stat st;
  if (::lstat(dotGit.c_str(), &st) == 0) return "";
  return detail::joinPath({repoPath, "worktrees"});
}

// 0 when this process may create and remove entries in dir, else why not.
int writeDenied(const std::string& dir) {
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

std::string userName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
}

std::string groupName() {
  const group* gr = ::getgrgid(::getegid());
  return gr != nullptr ? gr->gr_name : std::to_string(::getegid());
}

}  // namespace

std::vector<std::string> UnbuildableRepos(const std::string& repoDir) {
  std::vector<std::string> lines;
  const auto repos = gitutil::Repos(repoDir);
  for (const auto& name : repos.value) {
    const std::string dir = worktreesDir(detail::joinPath({repoDir, name}));
    if (dir.empty()) continue;
    const bool exists = isDirectory(dir);
    const int err = writeDenied(exists ? dir : detail::dirName(dir));
    if (err == 0) continue;
    const std::string group = groupName();
    const std::string fix = exists ? dyn::Sprintf("chgrp -R %s %s && chmod -R g+rwX %s", group, dir, dir)
                                   : dyn::Sprintf("install -d -g %s -m 2775 %s", group, dir);
    lines.push_back(dyn::Sprintf(
        "repo %s: builds will fail: user %s cannot write %s (%s); fix, as its owner: %s; or build from a "
        "mirror the service owns (mirrors in the configuration)",
        name, userName(), exists ? dir : detail::dirName(dir), std::strerror(err), fix));
  }
  return lines;
}

}  // namespace vornake::builder
