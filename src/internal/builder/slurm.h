// The Slurm executor: each build's script runs as one batch job of a Slurm
// cluster, through the cluster's own commands (sbatch, squeue, scontrol,
// scancel, found through PATH; SLURM_CONF passes through), each bounded in
// time. The worktree, the log and the artifacts stay where the service has
// them, which must be a file system shared with the nodes at the same path.
//
// A job is named vornake-<task id> and runs a small wrapper that appends the
// script's output to the build's log and, once the script has ended, writes
// its exit status into an exit marker beside the log (logs/<id>.exit), which
// tells the end of a job the controller has forgotten.
//
// One thread watches every outstanding job with one batched squeue per poll
// period; an ended job's state and exit code come from scontrol. A controller
// that does not answer leaves every job as it was ("unknown, try again"),
// never failed; that is logged once a minute while it lasts. Kills are sent
// by the same thread, so that no caller ever waits for the controller.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dyn/value.h"
#include "internal/builder/executor.h"

namespace vornake::builder {

// The sbatch options of one repository's jobs.
struct SlurmJobOptions {
  std::string Partition;           // --partition; empty: the cluster's default
  std::int64_t Cpus = 0;           // --cpus-per-task; 0: Slurm's default
  std::string Mem;                 // --mem, e.g. "8G"; empty: Slurm's default
  std::int64_t TimeMinutes = 0;    // --time in whole minutes; 0: the partition's limit
  std::string Constraint;          // --constraint: node features
  std::vector<std::string> Extra;  // further sbatch options, one argument each
};

struct SlurmConfig {
  SlurmJobOptions Defaults;
  // Repositories whose jobs differ from the defaults (already merged with them).
  std::map<std::string, SlurmJobOptions> Repos;
  std::chrono::milliseconds Poll{2000};
  // Each Slurm command is killed after this long.
  std::chrono::milliseconds CommandTimeout{30'000};

  const SlurmJobOptions& For(const std::string& repo) const {
    const auto r = Repos.find(repo);
    return r == Repos.end() ? Defaults : r->second;
  }
};

// "8G", "512M", "16000": a size Slurm's --mem takes.
bool IsSlurmMemory(std::string_view text);

// The executor. `workdir` is the service's work directory: the job wrapper
// is written below it.
std::unique_ptr<Executor> NewSlurmExecutor(SlurmConfig cfg, const std::string& workdir);

// The Slurm commands the executor runs that cannot be found through PATH;
// empty when all are there.
std::vector<std::string> MissingSlurmCommands();

namespace slurm {

// The parts of the cluster's answers the executor reads; exposed for tests.
struct JobState {
  std::string id, state, name;
};
// Lines "id|STATE|name" of squeue -o '%i|%T|%j'.
std::vector<JobState> ParseQueue(std::string_view text);
// One field of a `scontrol show job -o` line ("JobState", "ExitCode", ...).
std::string Field(std::string_view line, std::string_view key);
// A job state after which nothing of the job runs any more.
bool IsFinal(std::string_view state);
// "exit status 3" or "signal: killed" for scontrol's ExitCode "3:0" / "0:9".
std::string ExitText(std::string_view exitCode);
// sbatch's arguments for a job, without the wrapper and the script.
std::vector<std::string> SubmitArgs(const SlurmJobOptions& o, const std::string& name, const std::string& cwd,
                                    const std::string& log);

}  // namespace slurm

}  // namespace vornake::builder
