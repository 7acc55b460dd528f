// The one-node Slurm cluster that scripts/slurm-up starts: its configuration
// (SLURM_CONF, set for these tests) and its controller, which some tests stop
// and start again.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "proc/proc.h"
#include "support/files.h"

namespace clustertest {

namespace fs = std::filesystem;

inline bool ClusterConfigured() {
  const char* conf = std::getenv("SLURM_CONF");
  return conf != nullptr && fs::exists(conf);
}

inline fs::path ClusterDir() {
  return fs::path(std::getenv("SLURM_CONF")).parent_path();
}

// Runs a Slurm command (or any) and returns its standard output.
inline std::string Slurm(std::vector<std::string> argv) {
  proc::SpawnOptions o;
  o.argv = std::move(argv);
  o.in = proc::Stream::Null();
  return proc::Run(std::move(o)).out;
}

// Stops the controller by its pid; the jobs on the node go on.
inline void StopController() {
  const pid_t pid = std::stoi(testsupport::ReadFile(ClusterDir() / "run" / "slurmctld.pid"));
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Starts what is not running of the cluster again, and waits until it takes jobs.
inline bool StartCluster() {
  proc::SpawnOptions o;
  o.argv = {std::string(VORNAKE_SOURCE_DIR) + "/scripts/slurm-up"};
  o.in = proc::Stream::Null();
  return proc::Run(std::move(o)).status.Success();
}

}  // namespace clustertest
