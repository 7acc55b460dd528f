// An owned file descriptor, closed when its owner goes away.
#pragma once

#include <utility>

namespace sys {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Hands the descriptor to the caller, who closes it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the one held (if any) and takes `fd`.
  void Reset(int fd = -1) noexcept;
  // Closes now: 0, or the errno of a failed close (the descriptor is gone either way).
  int Close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace sys
