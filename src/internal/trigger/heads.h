// A repository's branch heads read from its ref files, without running git:
// the loose refs below refs/heads and the lines of packed-refs (a loose ref
// wins over a packed one). One repository costs one walk of refs/heads and
// one read of packed-refs, whatever happens elsewhere in it.
#pragma once

#include <map>
#include <string>

namespace vornake::trigger {

// Branch name -> full commit hash.
using Heads = std::map<std::string, std::string>;

// The git directory of a repository directory: its ".git" when that is a
// directory, else the directory itself (a bare repository).
std::string GitDir(const std::string& repoDir);

// The heads of the git directory; none when it has no refs. Symbolic refs
// and malformed files are skipped.
Heads ReadHeads(const std::string& gitDir);

}  // namespace vornake::trigger
