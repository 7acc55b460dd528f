#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "proc/proc.h"
#include "proc/registry.h"

namespace proc {

namespace detail {

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace detail

namespace {

// The children of every thread of this process. Orphans re-parented to a
// subreaper hang below one of its threads, not necessarily the main one.
std::vector<pid_t> childrenOfThisProcess() {
  std::vector<pid_t> pids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return pids;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
    pid_t pid;
    while (in >> pid) pids.push_back(pid);
  }
  closedir(dir);
  return pids;
}

}  // namespace

dyn::Error BecomeSubreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return dyn::Error(std::string("prctl PR_SET_CHILD_SUBREAPER: ") + std::strerror(errno));
  }
  detail::registry().subreaper = true;
  return {};
}

std::vector<pid_t> ReapOrphans() {
  auto& reg = detail::registry();
  std::vector<pid_t> reaped;
  std::lock_guard lock(reg.mu);
  for (pid_t pid : childrenOfThisProcess()) {
    if (reg.owned.contains(pid)) continue;
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) reaped.push_back(pid);
  }
  return reaped;
}

void SignalOwnedChildren(int sig) {
  auto& reg = detail::registry();
  // Reaping happens under the same lock, so no pid here can have been reused.
  std::lock_guard lock(reg.mu);
  for (pid_t pid : reg.owned) ::kill(pid, sig);
}

}  // namespace proc
