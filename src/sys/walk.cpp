/*
 * Walks a tree depth-first: each level lists one directory's sorted names, reports each entry and
 * recurses through a descriptor opened below its parent.
 */
#include "sys/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "sys/dir.h"
#include "sys/fd.h"

namespace sys {

namespace {

bool walk(int dirFd, const std::string& rel, const WalkFn& fn) {
  std::vector<std::string> names;
  if (SortedNames(dirFd, names) != 0) return false;
  for (const auto& name : names) {
    struct stat st {};
    // Any fstatat failure, a vanished entry included, skips the entry.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    const bool enter = fn(path, st);
    if (!S_ISDIR(st.st_mode) || !enter) continue;
    Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.Valid()) {
      // ENOENT means the directory was removed since fstatat; any other failure, such as a link
      // swapped in, ends the walk.
      if (errno == ENOENT) continue;
      return false;
    }
    if (!walk(sub.Get(), path, fn)) return false;
  }
  return true;
}

}  // namespace

bool Walk(int dirFd, const WalkFn& fn) {
  return walk(dirFd, "", fn);
}

}  // namespace sys
