// A depth-first walk of a directory tree through descriptors: each
// directory is opened below its parent without following links, so the walk
// never leaves the tree, whatever is renamed or linked while it runs.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace sys {

// Called for every entry below the directory except "." and "..", with its
// path relative to the walked directory ("sub/b.bin") and its own status
// (lstat: a link is described as a link). Directories are reported before
// their contents, the entries of each directory in ascending byte order of
// their names. Returning false skips a directory's contents.
using WalkFn = std::function<bool(const std::string& rel, const struct stat& st)>;

// Walks the directory open as dirFd (which stays open and unmoved). Returns
// false when a directory could not be read; the walk ends there, and what was
// reported stands. An entry that vanishes while the walk runs is skipped.
bool Walk(int dirFd, const WalkFn& fn);

}  // namespace sys
