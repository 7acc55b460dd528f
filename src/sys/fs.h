// Directories: creating a tree and anchoring a configured path.
#pragma once

#include <sys/types.h>

#include <string>

namespace sys {

// What stopped MakeDirs: the errno and the directory it could not create.
struct DirError {
  int err = 0;
  std::string path;
  explicit operator bool() const { return err != 0; }
};

// Creates `dir` and its missing parents with `mode`. With `exactMode` every
// directory it creates gets exactly `mode`, whatever the umask. An existing
// non-directory on the way is ENOTDIR.
DirError MakeDirs(const std::string& dir, mode_t mode = 0777, bool exactMode = false);

// The absolute, lexically clean form of a directory path, anchored at the
// current directory ("" is the current directory), so that containment checks
// compare like with like and children started elsewhere read the same path.
std::string AbsoluteDir(const std::string& dir);

// The whole of a small file, as far as it can be read; empty when it cannot
// be opened. Files below /proc vanish with their process and a read of one
// may fail half-way (ESRCH): that ends the text, it is never an error.
std::string ReadAll(const std::string& path);

}  // namespace sys
