/*
 * Keeps one key=value note per running build under <workdir>/running. Each note is written to a
 * .new file and renamed over the old one, so a reader finds either note whole, and ReadRunRecords
 * parses the same keys back at start-up. The rest reads /proc to tell whether a process group
 * still has live members and whether its leader is the process a note named, by comparing start
 * times. KillGroupAndWait and KillWorkingIn then kill such groups, or anything working below a
 * directory. Both poll with a pause that doubles from 1 ms to at most 50 ms, for up to five
 * seconds.
 */
#include "internal/builder/runrecord.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "dyn/format.h"
#include "proc/proc.h"
#include "sys/dir.h"
#include "sys/fs.h"

namespace vornake::builder::detail {

namespace {

std::string recordDir(const std::string& workdir) {
  return workdir + "/running";
}

std::string recordPath(const std::string& workdir, std::int64_t id) {
  return recordDir(workdir) + "/" + std::to_string(id);
}

// write may take only part of the text, so it loops. An interrupted call is retried, while an
// error or a zero-byte write gives false and leaves errno for the caller.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Syncing the directory makes a rename inside it durable. If the directory cannot be opened, or
// the sync fails, nothing is reported.
void syncDir(const std::string& dir) {
  proc::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid()) ::fsync(fd.Get());
}

// Only leading decimal digits are read. Text without them, or a number out of range, leaves v at
// 0.
std::int64_t toInt(std::string_view text) {
  std::int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// The fields of /proc/<pid>/stat after the command name (which is in
// parentheses and may itself hold blanks), from the state letter on; empty
// when the process is gone.
std::string statFields(const std::string& pid) {
  const std::string text = sys::ReadAll("/proc/" + pid + "/stat");
  // rfind, not find: the command name may itself contain ')', and only the last one closes it.
  const std::size_t close = text.rfind(')');
  return close == std::string::npos ? "" : text.substr(close + 1);
}

// The state letter of /proc/<pid>/stat and the process group, or false when
// the process is gone.
bool readStat(const std::string& pid, char& state, pid_t& pgrp) {
  std::istringstream rest(statFields(pid));
  pid_t ppid = 0;
  // After the state letter come the parent's pid and then the process group (stat fields 3, 4 and
  // 5).
  rest >> state >> ppid >> pgrp;
  return static_cast<bool>(rest);
}

// Live (not zombie) processes whose current directory is dir or below it,
// with their process groups.
std::vector<std::pair<pid_t, pid_t>> workingIn(const std::string& dir) {
  std::vector<std::pair<pid_t, pid_t>> found;
  std::vector<std::string> pids;
  sys::ProcessIds(pids);
  for (const std::string& pid : pids) {
    char cwd[4096];
    const std::string link = "/proc/" + pid + "/cwd";
    // One byte of the buffer stays unused. readlink does not add a terminator, so the view is
    // bounded by n.
    const ssize_t n = ::readlink(link.c_str(), cwd, sizeof cwd - 1);
    if (n <= 0) continue;
    const std::string_view at(cwd, static_cast<std::size_t>(n));
    // Accepts dir itself or a path below it. With dir "/w/a", "/w/a/b" matches, while "/w/ab"
    // fails the '/' check.
    if (at != dir && !(at.starts_with(dir) && at.size() > dir.size() && at[dir.size()] == '/')) continue;
    char state = 0;
    pid_t pgrp = 0;
    // Zombies ('Z') and dead entries ('X') are left out, since a signal cannot end them any more.
    if (readStat(pid, state, pgrp) && state != 'Z' && state != 'X') {
      found.emplace_back(static_cast<pid_t>(toInt(pid)), pgrp);
    }
  }
  return found;
}

bool groupHasLiveMember(pid_t pgid) {
  std::vector<std::string> pids;
  // When the process list cannot be read, signal 0 to the group decides instead; that test also
  // counts zombie members as alive.
  if (sys::ProcessIds(pids) != 0) return ::kill(-pgid, 0) == 0;
  for (const std::string& pid : pids) {
    char state = 0;
    pid_t pgrp = 0;
    if (readStat(pid, state, pgrp) && pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

}  // namespace

// One line per field, in the key=value form that ReadRunRecords parses.
dyn::Error WriteRunRecord(const std::string& workdir, const RunRecord& r, Outlive outlive) {
  const std::string dir = recordDir(workdir);
  const std::string path = recordPath(workdir, r.id);
  const std::string aside = path + ".new";
  const std::string text = dyn::Sprintf(
      "pgid=%d\npgid_start=%s\ngit_pgid=%d\ngit_pgid_start=%s\nboot=%s\nworktree=%s\nartifact_dir=%s\n"
      "status=%s\nexecutor=%s\njob_id=%s\njob_name=%s\n",
      static_cast<std::int64_t>(r.pgid), std::to_string(r.pgidStart), static_cast<std::int64_t>(r.gitPgid),
      std::to_string(r.gitPgidStart), r.bootId, r.worktree, r.artifactDir, r.status, r.executor, r.jobId,
      r.jobName);
  {
    // Wrapped in a lambda so the same open can be tried again after the directory is made.
    const auto open = [&] { return ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); };
    proc::Fd fd(open());
    // The directory is made by the first note; a removed one, again.
    if (!fd.Valid() && errno == ENOENT) {
      // EEXIST is accepted because the directory may have appeared between the failed open and the
      // mkdir.
      if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return dyn::SystemError("mkdir " + dir, errno);
      fd = proc::Fd(open());
    }
    if (!fd.Valid()) return dyn::SystemError("open " + aside, errno);
    // Only a PowerLoss note fsyncs its contents before the rename.
    const bool sync = outlive == Outlive::PowerLoss;
    if (!writeAll(fd.Get(), text) || (sync && ::fsync(fd.Get()) != 0)) {
      // The error is built before unlink, so unlink cannot overwrite the errno it reports.
      // Removing the .new file leaves no partial note behind.
      dyn::Error err = dyn::SystemError("write " + aside, errno);
      ::unlink(aside.c_str());
      return err;
    }
  }
  // rename replaces any earlier note in one step, so readers never see a mix of the old and new
  // note.
  if (::rename(aside.c_str(), path.c_str()) != 0) {
    dyn::Error err = dyn::SystemError("rename " + aside, errno);
    ::unlink(aside.c_str());
    return err;
  }
  // The rename itself survives a power loss only once the directory is synced.
  if (outlive == Outlive::PowerLoss) syncDir(dir);
  return {};
}

void RemoveRunRecord(const std::string& workdir, std::int64_t id) {
  ::unlink(recordPath(workdir, id).c_str());
}

std::vector<RunRecord> ReadRunRecords(const std::string& workdir) {
  std::vector<RunRecord> records;
  const std::string dir = recordDir(workdir);
  std::vector<sys::DirEntry> entries;
  sys::ListDir(dir, entries);
  for (const sys::DirEntry& entry : entries) {
    const std::string_view name = entry.name;
    // Names that are not all digits are not notes. Leftover .new files from an interrupted write
    // are deleted here.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) {
      if (name.ends_with(".new")) ::unlink((dir + "/" + std::string(name)).c_str());
      continue;
    }
    RunRecord r;
    r.id = toInt(name);
    std::ifstream in(dir + "/" + std::string(name));
    // Lines without '=' and unknown keys are skipped. A missing key keeps its default, and a
    // repeated key keeps its last value.
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "pgid") r.pgid = static_cast<pid_t>(toInt(value));
      if (key == "pgid_start") r.pgidStart = static_cast<std::uint64_t>(toInt(value));
      if (key == "git_pgid") r.gitPgid = static_cast<pid_t>(toInt(value));
      if (key == "git_pgid_start") r.gitPgidStart = static_cast<std::uint64_t>(toInt(value));
      if (key == "boot") r.bootId = value;
      if (key == "worktree") r.worktree = value;
      if (key == "artifact_dir") r.artifactDir = value;
      if (key == "status") r.status = value;
      if (key == "executor") r.executor = value;
      if (key == "job_id") r.jobId = value;
      if (key == "job_name") r.jobName = value;
    }
    // An id that parses to 0 is dropped, for example a name of "0" or one too large for int64.
    if (r.id > 0) records.push_back(std::move(r));
  }
  return records;
}

std::string CurrentBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

std::uint64_t ProcessStartTime(pid_t pid) {
  // The start time is the 22nd field, the 20th after the command name.
  std::istringstream rest(statFields(std::to_string(pid)));
  std::string field;
  // Reads and discards fields 3 to 21. If the stat text is missing or too short, the stream fails
  // and the result is 0.
  for (int i = 0; i < 19 && rest >> field; ++i) {
  }
  std::uint64_t start = 0;
  rest >> start;
  return rest ? start : 0;
}

bool KillGroupAndWait(pid_t pgid, std::uint64_t leaderStart) {
  // kill(-pgid) is never sent for 0 or 1: kill(0) would hit this process's own group, and kill(-1)
  // every process it may signal.
  if (pgid <= 1) return false;
  if (leaderStart != 0) {
    // A leader that is already gone gives 0, which does not count as reuse, so the group's
    // remaining members are still killed.
    const std::uint64_t now = ProcessStartTime(pgid);
    if (now != 0 && now != leaderStart) return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto pause = std::chrono::milliseconds(1);
  // Ends when the group no longer exists (kill fails) or has no live member left. Once the
  // deadline passes it returns true without confirming the end; false means only that the group id
  // was refused.
  while (::kill(-pgid, SIGKILL) == 0 && groupHasLiveMember(pgid)) {
    // Members that are our own children (we are their subreaper) would stay
    // zombies without this.
    proc::ReapOrphans();
    if (std::chrono::steady_clock::now() > deadline) return true;
    std::this_thread::sleep_for(pause);
    // Pauses of 1, 2, 4, 8, 16, 32 ms, then 50 ms each time.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

void KillWorkingIn(const std::string& dir) {
  // An empty dir or "/" is refused, since every process works below the root.
  if (dir.empty() || dir == "/") return;
  const pid_t ownGroup = ::getpgrp();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto pause = std::chrono::milliseconds(1);
  for (auto found = workingIn(dir); !found.empty(); found = workingIn(dir)) {
    // This process's own group is never signalled as a whole; a member of it is killed on its own,
    // by pid.
    for (auto [pid, pgrp] : found) {
      if (pid == ::getpid()) continue;
      ::kill(pgrp > 1 && pgrp != ownGroup ? -pgrp : pid, SIGKILL);
    }
    proc::ReapOrphans();
    // After five seconds it returns even if processes remain.
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace vornake::builder::detail
