// Names and paths the endpoints are given: repository and branch names
// checked before they reach the file system or git, and artifact paths
// confined to their task's directory. Internal to the handler unit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/confine.h"

namespace vornake::handler::detail {

// The directory of repository `name` below the repository root, and whether
// it is a repository. A name that is empty, ".", ".." or holds a "/" or a
// control byte names no repository (and nothing is looked at); neither does
// a symbolic link in the root, wherever it points.
std::pair<std::string, bool> repoPath(std::string_view name);

// Whether a name holds a NUL or another control byte (below 0x20, or 0x7f):
// such names are refused before they reach the file system or git, which
// would cut them short or read them differently.
bool hasControlBytes(std::string_view text);

// A branch text may reach git as a revision: not empty, not beginning with
// "/" or "-", without ".." anywhere, and without control bytes.
bool safeBranch(std::string_view name);

// The file an artifact path names below base (the task's artifact directory,
// clean): the path is cleaned lexically and refused (none) when it is
// absolute, holds ".." anywhere or a control byte, or leads outside base. An
// empty path names base itself. Links are not looked at here: opening the
// target below base (sys::OpenBeneath) confines what they lead to.
std::optional<std::string> artifactTarget(const std::string& base, std::string_view path);

// The task's artifact directory (stored as relative to the work directory),
// opened below the work directory with no link anywhere on the way: an
// output directory that a build script made a link is never entered.
sys::Opened openArtifactDir(const std::string& stored);

}  // namespace vornake::handler::detail
