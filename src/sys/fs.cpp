#include "sys/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "sys/path.h"

namespace sys {

namespace {

// 0 when `path` is a directory (existing or just made), else the errno.
int makeOne(const std::string& path, mode_t mode, bool exactMode) {
  if (::mkdir(path.c_str(), mode) == 0) {
    if (exactMode) ::chmod(path.c_str(), mode);
    return 0;
  }
  const int err = errno;
  struct stat st {};
  if (err == EEXIST) return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  return err;
}

}  // namespace

DirError MakeDirs(const std::string& dir, mode_t mode, bool exactMode) {
  const std::string clean = CleanPath(dir);
  std::size_t pos = 0;
  while (pos != std::string::npos) {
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

}  // namespace sys
