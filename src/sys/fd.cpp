#include "sys/fd.h"

#include <unistd.h>

#include <cerrno>

namespace sys {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) Reset(o.Release());
  return *this;
}

void Fd::Reset(int fd) noexcept {
  Close();
  fd_ = fd;
}

int Fd::Close() noexcept {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close reports EINTR: never retry.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace sys
