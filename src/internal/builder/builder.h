// builder: the build engine. A Manager turns queued rows of the builds table
// into builds: each build checks its commit out into the detached worktree of
// its repository branch (builds/<repo>/<branch> below the work directory),
// updates submodules (when the commit has a .gitmodules), runs the build script with the task's arguments
// into the task's log file (logs/<id>.log) and moves the script's output directory to
// artifacts/<repo>/<branch>/<stamp>_<commit>.
//
// Scheduling: a submitted task waits as an entry of the manager's queue, not on
// a thread of its own. A build runs on a thread that exists only while it runs;
// besides those the manager keeps one dispatcher thread. At most MaxConcurrent
// builds run at once, never two of the same repository branch, and the tasks
// of one branch start in the order they were submitted. A task waiting for a
// busy branch leaves the free build slots to other branches.
//
// Status transitions written here: queued -> running (one statement that only
// succeeds while the row is still queued), queued -> cancelled (Cancel), and
// running -> success | failed | cancelled when the build ends. A database
// failure inside a build is logged to the service log and ends only that build.
// The writes that start and end a build are retried until they succeed, every
// failed try logged: meanwhile a task whose start is not written stays queued,
// and a build that has ended counts as ended for Cancel and FinalOutcome.
//
// Each running build keeps a note in <workdir>/running/<id> (the process
// groups of its git commands and of its script, its artifact directory, its
// outcome once known), so that the
// next start of the service can settle what a dead service left behind
// (SettleLeftovers).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dyn/value.h"
#include "internal/builder/slurm.h"
#include "sqon/sqon.h"

namespace vornake::builder {

// A build's start or end as the manager reports it. A task cancelled while it
// waited ends without having started: status cancelled, no start time.
struct BuildEvent {
  enum class Kind { Started, Ended } kind = Kind::Started;
  std::int64_t id = 0;
  std::string repo, branch, commit;
  std::string status;      // Ended: success, failed or cancelled
  std::string startedAt;   // local time text, empty when it never started
  std::string finishedAt;  // Ended: local time text
  double seconds = 0;      // Ended: running time
  bool hasArtifacts = false;
};

struct Config {
  std::string RepoDir;      // directory holding the repositories
  std::string Workdir;      // builds/, logs/ and artifacts/ live below it
  std::string BuildScript;  // script path inside a worktree
  std::string OutputDir;    // directory, inside a worktree, the script leaves its products in
  int MaxConcurrent = 1;    // build slots; values below 1 count as 1
  // Each git command of a build is killed after this long; 0: no limit.
  std::chrono::milliseconds GitTimeout{10 * 60 * 1000};
  // What runs the scripts: "local" (children of this process) or "slurm"
  // (batch jobs of a Slurm cluster, configured by Slurm).
  std::string Executor = "local";
  SlurmConfig Slurm{};
  // Local builds each get a cgroup where this process may create one; false
  // leaves only the sweep of marked descendants (tests of that path).
  bool Cgroups = true;
  // When set, each build finds VORNAKE_CACHE_DIR=<CacheDir>/<repo> (created
  // on demand), kept from build to build.
  std::string CacheDir{};
};

// SplitArgs splits a task's argument text into the script's arguments: the
// words between runs of (Unicode) white space, passed on exactly as written
// (quotes and backslashes mean nothing). An empty or blank text gives none.
std::vector<std::string> SplitArgs(std::string_view text);

// ValidateArgs is the check every way of creating a task makes of its
// argument text, once: the words SplitArgs gives, or the error that refuses
// the text (none is refused today). A build splits the stored text again
// and checks nothing.
std::pair<std::vector<std::string>, dyn::Error> ValidateArgs(std::string_view text);

class Manager {
 public:
  // `db` must be safe for concurrent use; it is shared with the build threads.
  // RepoDir and Workdir are made absolute here, so that git (which runs with
  // -C <repo>) and the script (which runs in its own directory) resolve every
  // path the same way.
  Manager(std::shared_ptr<sqon::Operator> db, Config cfg);
  // Stops starting builds and waits for the running ones to end; tasks still
  // waiting stay queued in the database.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // `observer` is told of every start and end, on the build's (or the
  // cancelling caller's) thread, and must not block; what it raises is logged
  // and dropped. Set it before the first Submit.
  void SetObserver(std::function<void(const BuildEvent&)> observer);

  // Queues task `id` (its row must already exist) and returns at once.
  void Submit(std::int64_t id);

  // Cancels a queued task (it never starts) or kills the whole process group
  // of a running task's script. Errors: "任务不存在" when there is no such
  // row, "任务已结束（<status>），无法取消" for a task that has ended.
  // Database failures are raised.
  dyn::Error Cancel(std::int64_t id);

  // Submits every queued row, oldest first. Start-up calls it once, before
  // the service takes requests, so tasks queued before a restart run.
  void Resume();

  // Takes up builds that an earlier process left running on an executor
  // whose jobs outlive the service (the ids SettleLeftovers kept): each holds
  // its branch and a slot again, and ends as its job ends, artifacts
  // collected. Start-up calls it once, before Resume.
  void Reattach(const std::vector<std::int64_t>& ids);

  // Orderly stop: starts no further build, kills the running builds' process
  // groups and their git commands, fails those builds with StopLogLine as the
  // last line of their logs, and waits a few seconds for them to end. Queued
  // tasks stay queued. Scripts running as jobs that outlive the service are
  // left running, their rows running, for the next start to take up.
  // Returns the number of builds it stopped.
  int Stop();

  struct Outcome {
    std::string status;       // success, failed or cancelled
    std::string artifactDir;  // relative to Workdir; empty when nothing was collected
  };
  // The outcome of a build that has ended while its row does not say so yet
  // (the final write is being retried); none otherwise.
  std::optional<Outcome> FinalOutcome(std::int64_t id);

  // True while task `id`'s build runs in this process: from before its row
  // says running until its outcome is known (the row's final write follows).
  // Answered from memory, for callers that ask often.
  bool Running(std::int64_t id);

 private:
  class Impl;  // manager_impl.h
  std::unique_ptr<Impl> impl_;
};

// The last line of the log of a build that an orderly stop ended.
inline constexpr std::string_view StopLogLine = "服务停止，编译已中止";

// Start-up, on the opened database before its rows left running are marked
// failed: kills and reaps every process group that builds of an earlier
// process of this work directory left alive, and gives their rows the outcome
// (or the artifact directory) those builds had reached. Builds whose script
// was handed to `executor` as a job that outlives the service are left
// running: their ids are returned, for Manager::Reattach. Raises on database
// failures.
std::vector<std::int64_t> SettleLeftovers(const std::string& workdir, sqon::Operator& db,
                                          std::string_view executor = "local");

// Start-up: one line for each repository below repoDir that this process
// could not build from because it cannot register worktrees there (write
// access to the repository's .git/worktrees, a bare one's worktrees/, or
// the directory that would hold it while it does not exist), naming the
// directory and the fix.
std::vector<std::string> UnbuildableRepos(const std::string& repoDir);

// New is how start-up makes the process's one manager.
std::unique_ptr<Manager> New(std::shared_ptr<sqon::Operator> db, Config cfg);

}  // namespace vornake::builder
