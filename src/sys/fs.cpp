/*
 * Creates directory trees one prefix at a time, anchors directory paths at the current directory
 * in cleaned form, and reads whole files, retrying interrupted reads.
 */
#include "sys/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "sys/fd.h"
#include "sys/path.h"

namespace sys {

namespace {

// 0 when `path` is a directory (existing or just made), else the errno.
int makeOne(const std::string& path, mode_t mode, bool exactMode) {
  if (::mkdir(path.c_str(), mode) == 0) {
    // The umask reduces mkdir's mode, so chmod restores the exact mode; its result is not checked.
    if (exactMode) ::chmod(path.c_str(), mode);
    return 0;
  }
  const int err = errno;
  struct stat st {};
  // stat follows links, so an existing link to a directory also counts as made.
  if (err == EEXIST) return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  return err;
}

}  // namespace

DirError MakeDirs(const std::string& dir, mode_t mode, bool exactMode) {
  const std::string clean = CleanPath(dir);
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading "/": "/a/b" gives "/a", then "/a/b", and npos ends
    // the loop.
    pos = clean.find('/', pos + 1);
    const std::string prefix = clean.substr(0, pos);
    if (prefix == "/" || prefix == "." || prefix == "..") continue;
    if (const int err = makeOne(prefix, mode, exactMode)) return {err, prefix};
  }
  return {};
}

std::string AbsoluteDir(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(dir.empty() ? "." : dir, ec);
  return CleanPath(ec ? dir : abs.string());
}

std::string ReadAll(const std::string& path) {
  std::string text;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace sys
