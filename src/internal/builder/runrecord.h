// Notes of running builds: one small file per running task,
// <workdir>/running/<id>, written when the build starts (and again as each
// git command starts, before and after its script runs, and when its outcome
// is known) and removed once the task's final status is in the database. A
// service that dies leaves them behind; the next start reads them to kill
// what the dead service's builds left running and to give the rows the
// outcome or artifacts the builds got to.
//
// A note always reads whole, never half-written. It outlives the death of
// the service without a sync (the kernel keeps what was written); only an
// outcome that has to wait for the database is synced to outlive a power
// loss as well. The process groups a note names mean nothing after a reboot.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dyn/value.h"

namespace vornake::builder::detail {

struct RunRecord {
  std::int64_t id = 0;
  pid_t pgid = 0;           // the script's process group; 0 before it started
  std::string bootId;       // the kernel boot the group id belongs to
  std::string worktree;     // absolute path of the worktree the build works in
  std::string artifactDir;  // where the output goes (relative to the work directory)
  std::string status;       // the build's final status once known, else empty
  // The process group of the build's git command last started; 0 before the
  // first and once the git steps are over.
  pid_t gitPgid = 0;
  // Who runs the script: "local" (its process group is pgid) or "slurm"
  // (the job's id once submitted, and its name from before the submission).
  std::string executor{};
  std::string jobId{};
  std::string jobName{};
  // When the leaders of pgid and gitPgid started (clock ticks after boot): a
  // group id whose leader started at another time was reused. 0: not known.
  std::uint64_t pgidStart = 0;
  std::uint64_t gitPgidStart = 0;
};

// What a written note must outlive.
enum class Outlive {
  ServiceDeath,  // a kill or crash of the service: nothing synced
  PowerLoss,     // the machine's end too: the note and its directory synced
};

// Writes the record (replacing an earlier one of the task): written aside
// and renamed into place, so that a reader finds the old note or the new one.
dyn::Error WriteRunRecord(const std::string& workdir, const RunRecord& record,
                          Outlive outlive = Outlive::ServiceDeath);
void RemoveRunRecord(const std::string& workdir, std::int64_t id);
// Every readable record; unreadable files are skipped.
std::vector<RunRecord> ReadRunRecords(const std::string& workdir);

// The id of the running kernel boot; empty when it cannot be read.
std::string CurrentBootId();

// When the process started, in clock ticks after boot; 0 when it is gone.
std::uint64_t ProcessStartTime(pid_t pid);

// Kills the process group and waits (up to a few seconds) until none of its
// members is alive any more; members left as zombies count as ended. A group
// whose leader (the process of the group's id) started at another time than
// leaderStart is another group under a reused id: it is left alone (false).
// A leaderStart of 0 checks nothing.
bool KillGroupAndWait(pid_t pgid, std::uint64_t leaderStart = 0);

// Kills every process working below dir (its current directory there), with
// its process group unless that is this process's own, and waits (up to a few
// seconds) until none is alive. This finds a script that was started but not
// noted down yet, and git commands of a dead service.
void KillWorkingIn(const std::string& dir);

}  // namespace vornake::builder::detail
