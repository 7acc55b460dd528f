#include "sys/dir.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "sys/fd.h"

namespace sys {

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Takes `fd` (closed whatever happens) and reads the directory it is open on.
int listFd(Fd fd, std::vector<DirEntry>& entries) {
  if (!fd) return errno;
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd.Get()));
  if (!d) return errno;
  fd.Release();  // closedir closes it now
  std::vector<DirEntry> read;
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") read.push_back({std::string(n), e->d_type});
  }
  if (errno != 0) return errno;
  entries = std::move(read);
  return 0;
}

}  // namespace

int ListDir(const std::string& path, std::vector<DirEntry>& entries) {
  return listFd(Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), entries);
}

// A descriptor opened anew on the directory, not a dup: a dup would share
// (and move) the caller's offset.
int ListDir(int dirFd, std::vector<DirEntry>& entries) {
  return listFd(Fd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), entries);
}

int SortedNames(int dirFd, std::vector<std::string>& names) {
  std::vector<DirEntry> entries;
  if (const int err = ListDir(dirFd, entries); err != 0) return err;
  names.clear();
  for (auto& e : entries) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  return 0;
}

int ProcessIds(std::vector<std::string>& pids) {
  std::vector<DirEntry> entries;
  if (const int err = ListDir("/proc", entries); err != 0) return err;
  pids.clear();
  for (auto& e : entries) {
    if (e.name[0] >= '1' && e.name[0] <= '9') pids.push_back(std::move(e.name));
  }
  return 0;
}

}  // namespace sys
