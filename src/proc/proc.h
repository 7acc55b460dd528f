// proc: child processes started with posix_spawn, never through a shell.
//
// Spawn starts a program with an argument list; its standard streams are each
// inherited, the null device, an open descriptor of the caller (dup'ed onto the
// stream, e.g. a log file) or a pipe whose parent end the Child owns. The child
// never inherits any other descriptor of this process (listening sockets,
// database files, other children's pipes): everything from fd 3 up is closed in
// it. Run is the common case of starting a program, capturing its standard
// output and error, and waiting for it.
//
// Every child of this process must be started here: BecomeSubreaper's reaping
// of orphans relies on knowing which children belong to a Child object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dyn/value.h"
#include "sys/fd.h"

namespace proc {

using Fd = sys::Fd;

// Stream says where one standard stream of the child goes.
struct Stream {
  enum class Kind { Inherit, Null, Fd, Pipe };
  Kind kind = Kind::Inherit;
  int fd = -1;  // Kind::Fd only; the caller keeps owning it

  static Stream Inherit() { return {Kind::Inherit, -1}; }
  static Stream Null() { return {Kind::Null, -1}; }
  static Stream Descriptor(int fd) { return {Kind::Fd, fd}; }
  static Stream Pipe() { return {Kind::Pipe, -1}; }
};

struct SpawnOptions {
  // argv[0] is the program. Without a "/" it is looked up through PATH (as
  // execvp does); with one it is used as given, relative to cwd when set.
  std::vector<std::string> argv;
  // Working directory of the child; empty keeps this process's one.
  std::string cwd;
  Stream in = Stream::Inherit();
  Stream out = Stream::Inherit();
  Stream err = Stream::Inherit();
  // Make the child the leader of a new process group of its own, so that
  // KillGroup reaches it and everything it starts.
  bool newProcessGroup = false;
  // The child's environment is this process's own plus these "NAME=value"
  // entries, each replacing a variable of the same name.
  std::vector<std::string> extraEnv = {};
};

// ExitStatus is how a child ended, as waitpid reported it.
class ExitStatus {
 public:
  ExitStatus() = default;
  static ExitStatus FromWait(int waitStatus) { return ExitStatus(waitStatus); }

  bool Exited() const;
  int ExitCode() const;  // -1 unless Exited()
  bool Signaled() const;
  int Signal() const;  // 0 unless Signaled()
  bool Success() const { return Exited() && ExitCode() == 0; }
  // "exit status 3", "signal: killed", "signal: terminated",
  // "signal: segmentation fault (core dumped)".
  std::string String() const;

 private:
  explicit ExitStatus(int s) : status_(s) {}
  int status_ = 0;
};

// The lower-case name of a signal as String() prints it ("killed",
// "terminated", "interrupt" ...); "signal N" for one without a name.
std::string SignalName(int sig);

struct WaitResult {
  ExitStatus status;
  dyn::Error error;  // waitpid failed; status is meaningless then
};

// Child is one started process. It is movable, not copyable.
//
// Wait is called by one thread; Kill and KillGroup may be called from any
// other thread at the same time (e.g. a cancel while a build waits). Once Wait
// has reaped the child, Kill and KillGroup do nothing, so a later signal never
// reaches an unrelated process that reused the pid.
//
// The destructor of a Child that was started and not waited for waits for it
// (blocking until it ends), so no zombie is left behind; kill it first when it
// must not be waited for.
class Child {
 public:
  Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t Pid() const;  // -1 for a Child that was never started
  bool Started() const { return Pid() > 0; }

  // The parent's end of each stream started as Stream::Pipe (write end for
  // in, read end for out and err); invalid otherwise. Move it out to own it.
  Fd& In();
  Fd& Out();
  Fd& Err();

  // Waits for the child to end and reaps it. Closes the parent's end of an
  // input pipe first, so a child reading its standard input sees its end.
  // A second call returns the first result again.
  WaitResult Wait();

  dyn::Error Kill(int sig);
  // Signals the child's whole process group; the child must have been started
  // with newProcessGroup.
  dyn::Error KillGroup(int sig);

 private:
  struct State;
  friend std::pair<Child, dyn::Error> Spawn(const SpawnOptions&);
  std::unique_ptr<State> state_;
};

// Starts a child. On failure the Child is not started and the error carries
// the system's description, e.g. `start "nosuch": No such file or directory`
// or `chdir /x: No such file or directory`.
std::pair<Child, dyn::Error> Spawn(const SpawnOptions& options);

struct Result {
  ExitStatus status;
  std::string out;
  std::string err;
  dyn::Error error;       // the program could not be started or waited for
  bool timedOut = false;  // killed for running past RunControl::timeout
};

struct RunControl {
  // A child still running after this long is killed with SIGKILL (its whole
  // group when started with newProcessGroup); 0: no limit.
  std::chrono::milliseconds timeout{0};
  // Called once the child runs, with a handle by which another thread may
  // kill it meanwhile (the handle stays safe to use after the child ended).
  std::function<void(const std::shared_ptr<Child>&)> started;
};

// Runs a program to its end with standard output and error captured through
// two pipes drained together (a child filling one pipe never blocks while the
// other is read). options.out and options.err are ignored; options.in is used
// as given (Stream::Null() for a program that must not read the caller's
// input). `control` bounds its time and lets the caller kill it.
Result Run(SpawnOptions options, const RunControl& control = {});

// The program a start of `name` would run, found once so that later starts
// skip the search: a name holding a "/" is taken as it is; any other is
// looked up in the directories of PATH in order, as execvp does (an unset
// PATH searches /bin and /usr/bin, an empty entry the working directory),
// and the first executable regular file wins. The error names the program
// and the PATH searched: `"git" not found in PATH (/usr/bin:/bin)`.
std::pair<std::string, dyn::Error> LookPath(const std::string& name);

// Makes this process the reaper of orphaned descendants (PR_SET_CHILD_SUBREAPER):
// processes left behind by a killed build tree are re-parented here instead of
// to init. Start-up calls it once, before any child is started. From then on
// a SIGCHLD handler wakes one reaper thread that reaps exited orphans
// belonging to no Child; spawning and waiting never scan for them.
dyn::Error BecomeSubreaper();

// Reaps every exited orphan of this process that belongs to no Child object
// and returns their pids. It never waits for a child, only for the starts
// under way in other threads to return. The reaper thread calls it; call it
// directly to reap at once.
std::vector<pid_t> ReapOrphans();

// Reaps the exited members of process group pgid that belong to no Child
// (never blocks): where the orphans of a killed build group are.
std::vector<pid_t> ReapGroup(pid_t pgid);

// Sends sig to every child that a Child object of this process owns and has
// not reaped yet (each child alone, not its group). For an orderly stop.
void SignalOwnedChildren(int sig);

}  // namespace proc
