/*
 * Kills every process that one local build started, using two means that work together: a cgroup
 * v2 directory per build and a sweep of this process's descendants by an environment entry. The
 * constructor places the build's cgroup below the service's own, found from /proc/self/mountinfo
 * and /proc/self/cgroup. Adopt moves the started script into it. KillAll repeats three steps until
 * a round finds nothing alive or five seconds pass: kill the cgroup, kill the marked descendants,
 * reap the orphans. The only shared state is cgroup_, which Adopt clears when the move fails, so
 * that later calls use the sweep alone.
 */
#include "internal/builder/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "proc/proc.h"
#include "sys/dir.h"
#include "sys/fd.h"
#include "sys/fs.h"

namespace vornake::builder::detail {

namespace {

// The cgroup v2 directory of this process ("" without a unified hierarchy):
// the cgroup2 mount point joined with the "0::" line of /proc/self/cgroup.
std::string ownCgroup() {
  std::string mount;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    // Fields after " - " are: type, source, options.
    const auto dash = line.find(" - ");
    // The trailing blank in "cgroup2 " requires the whole type, so a v1 "cgroup" mount never
    // matches.
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, root;
    // The fifth field is the mount point; the first cgroup2 mount found is the one used.
    fields >> id >> parent >> dev >> root >> mount;
    break;
  }
  if (mount.empty()) return "";
  std::ifstream self("/proc/self/cgroup");
  for (std::string line; std::getline(self, line);) {
    if (!line.starts_with("0::")) continue;
    const std::string path = line.substr(3);
    // With mount /sys/fs/cgroup and path /a.service this gives /sys/fs/cgroup/a.service; the root
    // "/" would otherwise add a trailing slash.
    return path == "/" ? mount : mount + path;
  }
  return "";
}

bool writeFile(const std::string& path, std::string_view text) {
  sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  // A short write counts as failure, because cgroup files take a value only when it is written
  // whole.
  return fd.Valid() && ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool cgroupPopulated(const std::string& cgroup) {
  std::istringstream events(sys::ReadAll(cgroup + "/cgroup.events"));
  for (std::string line; std::getline(events, line);) {
    // "populated 1" covers the cgroup and everything below it; a missing file or line reads as
    // empty, which ends the kill loop.
    if (line.starts_with("populated ")) return line != "populated 0";
  }
  return false;
}

void killCgroup(const std::string& cgroup) {
  if (writeFile(cgroup + "/cgroup.kill", "1")) return;
  // Kernels before 5.14 have no cgroup.kill: signal each member.
  std::istringstream procs(sys::ReadAll(cgroup + "/cgroup.procs"));
  for (pid_t pid; procs >> pid;) ::kill(pid, SIGKILL);
}

struct ProcStat {
  pid_t ppid = 0;
  char state = 0;
};

// Parent and state of every process, from /proc/<pid>/stat.
std::map<pid_t, ProcStat> processTable() {
  std::map<pid_t, ProcStat> table;
  std::vector<std::string> pids;
  sys::ProcessIds(pids);
  for (const std::string& pid : pids) {
    const std::string text = sys::ReadAll("/proc/" + pid + "/stat");
    // The command name is in parentheses and may itself hold blanks.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    ProcStat st;
    rest >> st.state >> st.ppid;
    // A process that ended between listing and reading gives empty or short text, and it is left
    // out.
    if (rest) table[static_cast<pid_t>(std::stol(pid))] = st;
  }
  return table;
}

bool hasVariable(pid_t pid, const std::string& entry) {
  const std::string environ = sys::ReadAll("/proc/" + std::to_string(pid) + "/environ");
  for (std::size_t at = 0; at < environ.size();) {
    const auto end = std::min(environ.find('\0', at), environ.size());
    if (std::string_view(environ).substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

// Live descendants of this process whose environment holds `entry`.
std::vector<pid_t> markedDescendants(const std::string& entry) {
  const auto table = processTable();
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, st] : table) children.emplace(st.ppid, pid);
  std::vector<pid_t> found;
  // Depth-first from this process, using a stack. Zombies are still descended into, so their
  // children are reached.
  std::vector<pid_t> todo{::getpid()};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      const pid_t pid = it->second;
      todo.push_back(pid);
      const char state = table.at(pid).state;
      // Zombies and dead entries are skipped, because a signal no longer reaches them; ReapOrphans
      // collects them instead.
      if (state != 'Z' && state != 'X' && hasVariable(pid, entry)) found.push_back(pid);
    }
  }
  return found;
}

}  // namespace

BuildTree::BuildTree(std::int64_t id, bool cgroups) : id_(id) {
  if (!cgroups) return;
  // Computed once per process and shared by every build.
  static const std::string base = ownCgroup();
  if (base.empty()) return;
  // For service pid 4321 and build 7, this gives <base>/vornake-4321-build-7; EEXIST reuses a
  // directory of the same name.
  const std::string dir = base + "/vornake-" + std::to_string(::getpid()) + "-build-" + std::to_string(id);
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) cgroup_ = dir;
}

BuildTree::~BuildTree() {
  KillAll();
  if (!cgroup_.empty()) ::rmdir(cgroup_.c_str());
}

void BuildTree::Adopt(pid_t pid) {
  if (cgroup_.empty()) return;
  // After a failed move there is no cgroup, so HasCgroup turns false and only the environment
  // sweep finds this build.
  if (!writeFile(cgroup_ + "/cgroup.procs", std::to_string(pid))) {
    ::rmdir(cgroup_.c_str());
    cgroup_.clear();
  }
}

void BuildTree::KillAll() {
  // An exact entry such as "VORNAKE_TASK_ID=7" does not match build 70.
  const std::string mark = "VORNAKE_TASK_ID=" + std::to_string(id_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    bool left = false;
    if (!cgroup_.empty() && cgroupPopulated(cgroup_)) {
      killCgroup(cgroup_);
      left = true;
    }
    for (pid_t pid : markedDescendants(mark)) {
      ::kill(pid, SIGKILL);
      left = true;
    }
    // The killed are orphans of ours by now, or soon: reap them.
    proc::ReapOrphans();
    // It ends after a round that found nothing, or at the deadline even when processes remain.
    if (!left || std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(pause);
    // Pauses run 1, 2, 4, … 32, then 50 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace vornake::builder::detail
