/*
 * Interprets a raw wait status: whether the process exited or was ended by a signal, its exit code
 * or signal number, and a one-line text such as "exit status 1" or "signal: killed (core dumped)".
 */
#include <sys/wait.h>

#include <array>
#include <csignal>
#include <string>

#include "proc/proc.h"

namespace proc {

namespace {

// Lower-case signal descriptions, the way exit reasons are shown in build logs.
constexpr std::array<const char*, 32> kSignalNames = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

std::string SignalName(int sig) {
  // The table is indexed by signal number; 0, negative numbers and numbers past its end read as
  // "signal N".
  if (sig > 0 && sig < static_cast<int>(kSignalNames.size())) return kSignalNames[sig];
  return "signal " + std::to_string(sig);
}

bool ExitStatus::Exited() const {
  return WIFEXITED(status_);
}

int ExitStatus::ExitCode() const {
  // Returns -1 when the process did not exit normally, e.g. when a signal ended it.
  return Exited() ? WEXITSTATUS(status_) : -1;
}

bool ExitStatus::Signaled() const {
  return WIFSIGNALED(status_);
}

int ExitStatus::Signal() const {
  return Signaled() ? WTERMSIG(status_) : 0;
}

std::string ExitStatus::String() const {
  if (Signaled()) {
    std::string s = "signal: " + SignalName(Signal());
    if (WCOREDUMP(status_)) s += " (core dumped)";
    return s;
  }
  // A status that is neither exited nor signaled, such as a stop, reads as "exit status -1".
  return "exit status " + std::to_string(ExitCode());
}

}  // namespace proc
