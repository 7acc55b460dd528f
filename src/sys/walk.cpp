#include "sys/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "sys/fd.h"

namespace sys {

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// The names in the directory, sorted by byte; false when it cannot be read.
bool sortedNames(int dirFd, std::vector<std::string>& names) {
  Fd own(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.Valid()) return false;
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(own.Get()));
  if (!d) return false;
  own.Release();
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  if (errno != 0) return false;
  std::sort(names.begin(), names.end());
  return true;
}

bool walk(int dirFd, const std::string& rel, const WalkFn& fn) {
  std::vector<std::string> names;
  if (!sortedNames(dirFd, names)) return false;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    const bool enter = fn(path, st);
    if (!S_ISDIR(st.st_mode) || !enter) continue;
    Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.Valid()) {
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
