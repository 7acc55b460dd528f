// Where log items go: standard error, or a log directory whose file "log" is
// rotated by size and whose rotated files are compressed and pruned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "dyn/value.h"
#include "qel/item.h"

namespace qel {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Emit(const LogItem& item) noexcept = 0;
};

// Writes each item whole to standard error; items of concurrent callers do
// not interleave.
std::shared_ptr<Handler> StderrHandler();

// Appends items to "<dir>/log" under one mutex per item. When an item brings
// the file to `split` bytes or more, the file is renamed to
// "log.YYYYMMDD_hhmmss" (with "_NNNNNN" added when that name is taken in the
// same second, so names still sort oldest first) and the next item starts a
// fresh "log". A housekeeping thread gzips rotated files and keeps at most
// keep-1 of them. Failures go to standard error (a permission failure moves
// the process's logging to $TMPDIR or /tmp); an item is never thrown back.
class RotatingHandler : public Handler {
 public:
  // Stops housekeeping (rotated files not compressed yet stay on disk as they
  // are) and closes the file; a later Emit opens it again. Never fails.
  virtual dyn::Error Close() noexcept = 0;
  // The absolute log directory.
  virtual const std::string& Dir() const = 0;
};

// Creates `dir` (absolute, with parents) and starts the housekeeping thread.
// split <= 0 means 10485760 bytes, keep <= 0 means 10.
std::pair<std::shared_ptr<RotatingHandler>, dyn::Error> RotatedHandler(std::string dir, std::int64_t split,
                                                                       std::int64_t keep);

}  // namespace qel
