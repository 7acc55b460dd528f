// Pieces shared by the library's units.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dyn/value.h"
#include "qel/handler.h"
#include "qel/item.h"
#include "sys/fd.h"

namespace qel::detail {

// A failed system call: its error, made with the stack of the failure point,
// and whether the system refused it for lack of permission.
struct OsError {
  dyn::Error err;
  bool permission = false;
  explicit operator bool() const { return !err.Empty(); }
};

// "<op> <path>: <reason>"
OsError osError(std::string_view op, std::string_view path, int errnum);
OsError plainError(std::string message);

using Fd = sys::Fd;

// Writes all bytes, resuming short writes; the errno of a failure, else 0.
int writeAll(int fd, std::string_view bytes) noexcept;
void writeStderr(std::string_view bytes) noexcept;

// Creates the directory and its parents (0777 before the umask).
OsError makeDirs(const std::string& dir);

dyn::List callerFrames(bool all);

// The item's text, all pieces of Flush.
std::string render(const LogItem& item);

// Reports a failure on standard error: "ERROR: qel: <error>", then the stack of
// the failure point, or, for a permission failure, moves the process's logging
// away from `source` to $TMPDIR (or /tmp) when `source` is the current handler.
// False when there is no failure.
bool onErr(const OsError& e, const std::shared_ptr<Handler>& source) noexcept;

}  // namespace qel::detail
