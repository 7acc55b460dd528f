// Everything one local build started, whether or not it stayed in the
// script's process group: a `setsid` child, a double-forked daemon (a make
// server, an emulator, an adb server) leave the group but not the build.
//
// Where this process may create cgroups (cgroup v2, e.g. a systemd unit with
// Delegate=yes, or root), each build gets one below the service's own and its
// script is moved there as it starts; killing the cgroup ends every process
// in it. Everywhere, and as a second net for what escaped the cgroup (a fork
// in the instant before the move), the kill also sweeps this process's
// descendants whose environment carries the build's VORNAKE_TASK_ID: as the
// subreaper of the service, orphans of a build stay its descendants.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vornake::builder::detail {

class BuildTree {
 public:
  // `cgroups` false leaves the cgroup out; the sweep still runs.
  BuildTree(std::int64_t id, bool cgroups);
  ~BuildTree();  // kills what is left, removes the cgroup
  BuildTree(const BuildTree&) = delete;
  BuildTree& operator=(const BuildTree&) = delete;

  // Moves a just-started script (and so all it starts from now on) into the
  // build's cgroup, when it has one.
  void Adopt(pid_t pid);
  // Kills every process of the build and waits (a few seconds at most)
  // until none is left alive. Safe from any thread, any number of times.
  void KillAll();
  bool HasCgroup() const { return !cgroup_.empty(); }

 private:
  std::int64_t id_;
  std::string cgroup_;  // absolute path of the build's cgroup; empty: none
};

}  // namespace vornake::builder::detail
