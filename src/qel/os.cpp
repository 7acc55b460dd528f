/*
 * Turns failed system calls into OsError values and writes byte strings in full. osError builds
 * "op path: reason" from the errno with a captured stack, and flags only EACCES and EPERM as
 * permission failures. plainError never sets that flag.
 */
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "dyn/format.h"
#include "qel/detail.h"

#include "stack/stack.h"
#include "sys/fs.h"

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

int writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write the loop sends only the rest; e.g. once 60 of 100 bytes are written, the
    // next pass sends the last 40.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void writeStderr(std::string_view bytes) noexcept {
  writeAll(STDERR_FILENO, bytes);
}

OsError makeDirs(const std::string& dir) {
  const sys::DirError e = sys::MakeDirs(dir);
  return e ? osError("mkdir", dir, e.err) : OsError{};
}

}  // namespace qel::detail
