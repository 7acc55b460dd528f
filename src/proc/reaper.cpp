#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proc/proc.h"
#include "proc/registry.h"

namespace proc {

namespace detail {

// Never destroyed: the reaper thread uses it until the process ends.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace detail

namespace {

// The kernel hands an orphan to a live thread of its subreaper, the leader
// first, so orphans hang below the main thread: one file to read, however
// many threads serve connections.
std::vector<pid_t> childrenOfMainThread() {
  std::vector<pid_t> pids;
  const std::string pid = std::to_string(::getpid());
  std::ifstream in("/proc/self/task/" + pid + "/children");
  pid_t child;
  while (in >> child) pids.push_back(child);
  return pids;
}

// SIGCHLD only wakes the reaper thread; all reaping happens there.
int sigchldPipe[2] = {-1, -1};

void onSigchld(int) {
  const int saved = errno;
  char byte = 0;
  [[maybe_unused]] auto n = ::write(sigchldPipe[1], &byte, 1);
  errno = saved;
}

// Lives for the rest of the process: reaps orphans after each SIGCHLD, and
// once a second in case a wake-up was lost to a full pipe.
void reaperLoop() {
  char buf[256];
  while (true) {
    pollfd p{sigchldPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      while (::read(sigchldPipe[0], buf, sizeof buf) > 0) {
      }
    }
    ReapOrphans();
  }
}

dyn::Error startSigchldPath() {
  if (::pipe2(sigchldPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return dyn::Error(std::string("pipe: ") + std::strerror(errno));
  }
  struct sigaction sa {};
  sa.sa_handler = onSigchld;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  if (::sigaction(SIGCHLD, &sa, nullptr) != 0) {
    return dyn::Error(std::string("sigaction SIGCHLD: ") + std::strerror(errno));
  }
  std::thread(reaperLoop).detach();
  return {};
}

}  // namespace

dyn::Error BecomeSubreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return dyn::Error(std::string("prctl PR_SET_CHILD_SUBREAPER: ") + std::strerror(errno));
  }
  auto& reg = detail::registry();
  static dyn::Error started = startSigchldPath();
  if (started) return started;
  reg.subreaper = true;
  return {};
}

std::vector<pid_t> ReapOrphans() {
  auto& reg = detail::registry();
  {
    std::lock_guard lock(reg.mu);
    ++reg.orphanPasses;
  }
  std::vector<pid_t> candidates = childrenOfMainThread();
  {
    std::unique_lock lock(reg.mu);
    const std::uint64_t readEnded = reg.nextTicket;
    reg.startEnded.wait(lock, [&] { return reg.starting.empty() || *reg.starting.begin() >= readEnded; });
    std::erase_if(candidates, [&](pid_t pid) {
      return reg.owned.contains(pid) || reg.freed.contains(pid) || !reg.claimed.insert(pid).second;
    });
  }
  std::vector<pid_t> reaped;
  for (pid_t pid : candidates) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) reaped.push_back(pid);
  }
  std::lock_guard lock(reg.mu);
  for (pid_t pid : candidates) reg.claimed.erase(pid);
  for (pid_t pid : reaped) reg.NoteReaped(pid);
  if (--reg.orphanPasses == 0) reg.freed.clear();
  return reaped;
}

std::vector<pid_t> ReapGroup(pid_t pgid) {
  auto& reg = detail::registry();
  std::vector<pid_t> reaped;
  std::lock_guard lock(reg.mu);
  while (true) {
    // Look before reaping: a member that a Child owns is left to its Wait, one
    // that ReapOrphans is reaping to it.
    siginfo_t info{};
    if (waitid(P_PGID, static_cast<id_t>(pgid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
    const pid_t pid = info.si_pid;
    if (pid == 0 || reg.owned.contains(pid) || reg.claimed.contains(pid)) break;
    int status;
    if (waitpid(pid, &status, WNOHANG) != pid) break;
    reg.NoteReaped(pid);
    reaped.push_back(pid);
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
