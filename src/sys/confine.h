// Opening a path below a directory without ever leaving it. Every component
// is resolved, symbolic links included, and a path whose resolution leaves
// the directory (a ".." above it, an absolute link, a link pointing out) is
// refused with EXDEV, whatever the lexical form of the path. The kernel's
// openat2 with RESOLVE_BENEATH does the resolution where it exists; older
// kernels get realpath and a prefix check of the resolved path.
#pragma once

#include <string>
#include <string_view>

#include "sys/fd.h"

namespace sys {

enum class Links {
  // Links are followed while they stay below the directory.
  FollowInside,
  // No component may be a link at all.
  None,
};

struct Opened {
  Fd fd;
  // 0 on success; otherwise the errno: EXDEV when the path leads out of the
  // directory, ELOOP for a link where Links::None forbids one, ENOENT,
  // EACCES, ... as open(2) gives them. A NUL byte in the path is EINVAL.
  int error = 0;
};

// Opens rel (relative; "" names the directory itself) below the directory
// open as dirFd, with open(2) flags (O_CLOEXEC is always added).
Opened OpenBeneath(int dirFd, std::string_view rel, int flags, Links links = Links::FollowInside);
// The same below the directory at root (root itself is opened as given,
// links in it followed: it is the caller's own choice of directory).
Opened OpenBeneath(const std::string& root, std::string_view rel, int flags,
                   Links links = Links::FollowInside);

// Makes every later call take the realpath path even where openat2 exists,
// so that tests can cover it on any kernel.
void ForceRealpathFallback(bool on);

}  // namespace sys
