// Self-repair of a branch's worktree before a build uses it. A build killed in
// its git steps, or a work directory cleaned by hand, can leave a worktree that
// git refuses to use: lock files of a git that no longer runs, a registration
// whose directory is gone, a directory that is empty, lacks its ".git" file or
// was never finished. Only the worktree of the build's own branch is touched;
// the branch's previous build has ended (the branch lock), so no git of ours
// works in it.
#pragma once

#include <string>
#include <vector>

namespace vornake::builder::detail {

// Removes stale lock files of the worktree and, when the worktree is broken,
// the worktree itself (directory and registration), so that the build adds it
// afresh. Returns one line per repair, for the build log.
std::vector<std::string> RepairWorktree(const std::string& repoPath, const std::string& worktree);

// Removes the worktree's directory and its registration in the repository.
void DropWorktree(const std::string& repoPath, const std::string& worktree);

}  // namespace vornake::builder::detail
