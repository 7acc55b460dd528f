#include "proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "proc/registry.h"
#include "sys/fs.h"

extern char** environ;

namespace proc {

struct Child::State {
  pid_t pid = -1;
  Fd in, out, err;
  std::mutex mu;  // guards reaped and result against Kill from other threads
  bool reaped = false;
  WaitResult result;
};

namespace {

// RAII holders of the posix_spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { posix_spawn_file_actions_init(&a); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct Attributes {
  posix_spawnattr_t a;
  Attributes() { posix_spawnattr_init(&a); }
  ~Attributes() { posix_spawnattr_destroy(&a); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// Arranges one standard stream of the child. For a pipe, parentEnd receives
// this process's end; the child's end is closed here once the child started.
int setUpStream(FileActions& fa, const Stream& s, int target, Fd& parentEnd, Fd& childEnd) {
  switch (s.kind) {
    case Stream::Kind::Inherit:
      return 0;
    case Stream::Kind::Null:
      return posix_spawn_file_actions_addopen(&fa.a, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                              0);
    case Stream::Kind::Fd:
      return posix_spawn_file_actions_adddup2(&fa.a, s.fd, target);
    case Stream::Kind::Pipe: {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) return errno;
      bool childReads = target == 0;
      parentEnd = Fd(childReads ? p[1] : p[0]);
      childEnd = Fd(childReads ? p[0] : p[1]);
      return posix_spawn_file_actions_adddup2(&fa.a, childEnd.Get(), target);
    }
  }
  return EINVAL;
}

// The child starts with no blocked signals and default dispositions, whatever
// this process ignores (e.g. SIGPIPE) or its spawning thread blocks.
int setUpAttributes(Attributes& at, bool newProcessGroup) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  int rc = posix_spawnattr_setflags(&at.a, flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&at.a, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&at.a, &all);
  if (rc == 0 && newProcessGroup) rc = posix_spawnattr_setpgroup(&at.a, 0);
  return rc;
}

// posix_spawn reports a missing working directory and a missing program with
// the same error number; tell the two apart for the message.
dyn::Error startError(const SpawnOptions& o, int err) {
  if (!o.cwd.empty()) {
    struct stat st;
    if (::stat(o.cwd.c_str(), &st) != 0) return dyn::SystemError("chdir " + o.cwd, errno);
    if (!S_ISDIR(st.st_mode)) return dyn::SystemError("chdir " + o.cwd, ENOTDIR);
  }
  return dyn::SystemError("start \"" + o.argv[0] + "\"", err);
}

}  // namespace

Child::Child() : state_(std::make_unique<State>()) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (state_ && Started()) Wait();
    state_ = std::move(o.state_);
  }
  return *this;
}

Child::~Child() {
  if (state_ && Started()) Wait();
}

pid_t Child::Pid() const {
  return state_ ? state_->pid : -1;
}
Fd& Child::In() {
  return state_->in;
}
Fd& Child::Out() {
  return state_->out;
}
Fd& Child::Err() {
  return state_->err;
}

WaitResult Child::Wait() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.reaped || s.pid <= 0) return s.result;
  }
  s.in.Close();
  // Block until the child has ended without reaping it: until it is reaped its
  // pid (and process group id) cannot be reused, so a concurrent KillGroup
  // stays safe.
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  auto& reg = detail::registry();
  std::lock_guard lock(s.mu);
  if (s.reaped) return s.result;
  {
    std::lock_guard regLock(reg.mu);
    int status = 0;
    pid_t r;
    do {
      r = waitpid(s.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == s.pid) {
      s.result.status = ExitStatus::FromWait(status);
    } else {
      s.result.error = dyn::SystemError("wait", errno);
    }
    reg.owned.erase(s.pid);
    reg.NoteReaped(s.pid);
    s.reaped = true;
  }
  return s.result;
}

dyn::Error Child::Kill(int sig) {
  std::lock_guard lock(state_->mu);
  if (state_->reaped || state_->pid <= 0) return {};
  if (::kill(state_->pid, sig) != 0) return dyn::SystemError("kill", errno);
  return {};
}

dyn::Error Child::KillGroup(int sig) {
  std::lock_guard lock(state_->mu);
  if (state_->reaped || state_->pid <= 0) return {};
  if (::kill(-state_->pid, sig) != 0) return dyn::SystemError("kill", errno);
  return {};
}

namespace {

std::string_view envName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// This process's environment with `extra` laid over it; the strings stay
// owned by environ and `extra`.
std::vector<char*> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = envName(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || envName(x) == name;
    if (!replaced) env.push_back(*e);
  }
  for (const auto& x : extra) env.push_back(const_cast<char*>(x.c_str()));
  env.push_back(nullptr);
  return env;
}

}  // namespace

std::pair<Child, dyn::Error> Spawn(const SpawnOptions& o) {
  Child child;
  if (o.argv.empty()) return {std::move(child), dyn::Error("start: no program given")};

  FileActions fa;
  Attributes at;
  Fd childIn, childOut, childErr;
  Child::State& s = *child.state_;
  int rc = setUpStream(fa, o.in, 0, s.in, childIn);
  if (rc == 0) rc = setUpStream(fa, o.out, 1, s.out, childOut);
  if (rc == 0) rc = setUpStream(fa, o.err, 2, s.err, childErr);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.a, 3);
  if (rc == 0 && !o.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&fa.a, o.cwd.c_str());
  if (rc == 0) rc = setUpAttributes(at, o.newProcessGroup);
  if (rc != 0) {
    s.in.Close(), s.out.Close(), s.err.Close();
    return {std::move(child), dyn::SystemError("start \"" + o.argv[0] + "\"", rc)};
  }

  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> env = o.extraEnv.empty() ? std::vector<char*>() : childEnvironment(o.extraEnv);

  // The start itself runs without the registry's lock: other threads' starts
  // and the reaper go on meanwhile, and the ticket keeps the reaper off this
  // child until its pid is recorded (see registry.h).
  auto& reg = detail::registry();
  std::uint64_t ticket;
  {
    std::lock_guard lock(reg.mu);
    ticket = reg.nextTicket++;
    reg.starting.insert(ticket);
  }
  pid_t pid = -1;
  rc = posix_spawnp(&pid, argv[0], &fa.a, &at.a, argv.data(), env.empty() ? environ : env.data());
  {
    std::lock_guard lock(reg.mu);
    reg.starting.erase(ticket);
    if (rc == 0) reg.owned.insert(pid);
  }
  reg.startEnded.notify_all();
  if (rc != 0) {
    s.in.Close(), s.out.Close(), s.err.Close();
    return {std::move(child), startError(o, rc)};
  }
  s.pid = pid;
  return {std::move(child), dyn::Error()};
}

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::pair<std::string, dyn::Error> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return {name, {}};
    return {"", dyn::Error("\"" + name + "\" is not an executable file")};
  }
  const char* set = std::getenv("PATH");
  const std::string path = set != nullptr ? set : "/bin:/usr/bin";
  for (std::size_t begin = 0;;) {
    const std::size_t end = std::min(path.find(':', begin), path.size());
    const std::string dir = path.substr(begin, end - begin);
    const std::string candidate = (dir.empty() ? sys::AbsoluteDir("") : dir) + "/" + name;
    if (!name.empty() && isExecutableFile(candidate)) return {candidate, {}};
    if (end == path.size()) break;
    begin = end + 1;
  }
  return {"", dyn::Error("\"" + name + "\" not found in PATH (" + path + ")")};
}

namespace {

using Clock = std::chrono::steady_clock;

int pollMillis(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Reads both pipes as data arrives until each reaches its end. At the
// deadline `onDeadline` runs once; reading goes on for a short grace time
// after it, for what the killed child still wrote.
dyn::Error drain(Fd& out, Fd& err, std::string& outText, std::string& errText, Clock::time_point deadline,
                 std::function<void()> onDeadline) {
  char buf[65536];
  struct Source {
    Fd& fd;
    std::string& text;
  };
  Source sources[2] = {{out, outText}, {err, errText}};
  while (out.Valid() || err.Valid()) {
    pollfd pfd[2];
    int n = 0;
    Source* polled[2];
    for (auto& src : sources) {
      if (!src.fd.Valid()) continue;
      pfd[n] = {src.fd.Get(), POLLIN, 0};
      polled[n++] = &src;
    }
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) {
      if (!onDeadline) break;  // the grace time is over too
      onDeadline();
      deadline = Clock::now() + std::chrono::seconds(2);
      onDeadline = nullptr;
    }
    if (::poll(pfd, n, pollMillis(deadline)) < 0) {
      if (errno == EINTR) continue;
      return dyn::SystemError("poll", errno);
    }
    for (int i = 0; i < n; ++i) {
      if (pfd[i].revents == 0) continue;
      ssize_t got = ::read(pfd[i].fd, buf, sizeof buf);
      if (got > 0) {
        polled[i]->text.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        polled[i]->fd.Close();
      }
    }
  }
  return {};
}

}  // namespace

Result Run(SpawnOptions options, const RunControl& control) {
  options.out = Stream::Pipe();
  options.err = Stream::Pipe();
  Result r;
  auto [started, err] = Spawn(options);
  if (err) {
    r.error = err;
    return r;
  }
  auto child = std::make_shared<Child>(std::move(started));
  child->In().Close();
  if (control.started) control.started(child);
  const bool group = options.newProcessGroup;
  std::function<void()> kill = [&] {
    r.timedOut = true;
    if (group) {
      child->KillGroup(SIGKILL);
    } else {
      child->Kill(SIGKILL);
    }
  };
  const auto deadline =
      control.timeout.count() > 0 ? Clock::now() + control.timeout : Clock::time_point::max();
  Fd out = std::move(child->Out()), errPipe = std::move(child->Err());
  dyn::Error drainErr = drain(out, errPipe, r.out, r.err, deadline, std::move(kill));
  WaitResult w = child->Wait();
  r.status = w.status;
  r.error = drainErr ? drainErr : w.error;
  return r;
}

}  // namespace proc
