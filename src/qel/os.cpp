#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "dyn/format.h"
#include "qel/detail.h"
#include "stack/stack.h"

namespace qel::detail {

OsError osError(std::string_view op, std::string_view path, int errnum) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += std::generic_category().message(errnum);
  return OsError{dyn::Error(std::move(message), stack::Capture(1)), errnum == EACCES || errnum == EPERM};
}

OsError plainError(std::string message) {
  return OsError{dyn::Error(std::move(message), stack::Capture(1)), false};
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

int Fd::Close() noexcept {
  if (fd_ < 0) return 0;
  // The descriptor is gone even when close fails; never retry it.
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 || errno == EINTR ? 0 : errno;
}

int writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void writeStderr(std::string_view bytes) noexcept {
  writeAll(STDERR_FILENO, bytes);
}

OsError makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) return {};
  return osError("mkdir", dir, ec.value());
}

std::string absoluteDir(const std::string& dir) {
  auto p = std::filesystem::absolute(dir).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace qel::detail
