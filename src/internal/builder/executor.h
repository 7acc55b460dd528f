// What runs a build's script. The manager keeps the queue, the slots, the
// branch locks, the worktree, the log's "# " lines and the artifacts; an
// Executor only starts the script, reports how it ended, kills it, and finds
// it again by its handle after the service itself was restarted (where the
// executor's jobs outlive the service).
//
// Two executors exist: "local" runs the script as a child of the service, in
// a process tree that is killed as a whole at cancel and at the build's end;
// "slurm" submits it as a batch job of a Slurm cluster (slurm.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dyn/value.h"

namespace vornake::builder {

// One run of a build script.
struct ScriptJob {
  std::int64_t id = 0;
  std::string repo;
  std::vector<std::string> argv;  // the script's absolute path, then its arguments
  std::string cwd;                // the directory the script runs in
  std::vector<std::string> env;   // "NAME=value" entries added to the service's environment
  std::string logFile;            // absolute path; both output streams are appended to it
  int logFd = -1;                 // the same file, open for writing (local runs write through it)
  // False once the build is no longer wanted (cancelled, the service stops):
  // a start that waits for its executor gives up then.
  std::function<bool()> wanted = {};
};

// How a job is found again: which executor ran it and under which id and
// name. For local runs the id is the script's process group.
struct JobHandle {
  std::string executor;
  std::string id;
  std::string name;
};

// How a job ended.
struct JobEnd {
  enum class Kind {
    Exited,    // the script ran to its end; `success` and `exit` tell how
    Killed,    // killed by Kill (a cancel)
    Failed,    // ended by the executor for a reason of its own: `reason` names it
    Lost,      // the executor no longer knows the job and left no trace of its end
    Detached,  // Wait gave up on a job that goes on (the service stops)
  };
  Kind kind = Kind::Exited;
  bool success = false;
  std::string exit;    // "exit status 3", "signal: killed"; empty when unknown
  std::string reason;  // a log line saying what the executor reported, for Failed and Lost
};

class Job {
 public:
  virtual ~Job() = default;
  virtual JobHandle Handle() const = 0;
  // Ends the job and everything it started. Safe from any thread, at any
  // time, also before the job runs and after it ended.
  virtual void Kill() = 0;
  // Makes a Wait under way (or the next one) return Detached at once,
  // leaving the job as it is. Safe from any thread.
  virtual void Detach() = 0;
  // Blocks until the job has ended (or was detached) and nothing it
  // started is left.
  virtual JobEnd Wait() = 0;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual std::string Name() const = 0;
  // Whether jobs go on while the service is stopped: an orderly stop then
  // detaches them instead of killing them, and the next start attaches.
  virtual bool Outlives() const = 0;
  // Starts the script. `noted` is called with the handle as soon as it is
  // known, before the job can be waited for, so that it can be written down.
  // A refusal carries the executor's own message.
  virtual std::pair<std::unique_ptr<Job>, dyn::Error> Start(
      const ScriptJob& job, const std::function<void(const JobHandle&)>& noted) = 0;
  // Finds a job of an earlier service again. `logFile` is the build's log,
  // beside which the job leaves its exit marker.
  virtual std::unique_ptr<Job> Attach(std::int64_t id, const JobHandle& handle,
                                      const std::string& logFile) = 0;
};

// The executor that runs scripts as children of this process. `containment`
// false leaves out the cgroup of each build (the orphan sweep stays).
std::unique_ptr<Executor> NewLocalExecutor(bool cgroups = true);

}  // namespace vornake::builder
