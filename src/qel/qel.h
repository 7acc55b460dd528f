// qel: the service's diagnostics log. Messages become time-stamped items that
// go to standard error or to a rotating log file (see handler.h). Logging is
// synchronous and never throws into its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "dyn/format.h"
#include "dyn/value.h"
#include "qel/handler.h"
#include "qel/item.h"

namespace qel {

struct LogConfig {
  std::string Path;        // log directory; empty: standard error
  std::int64_t Split = 0;  // rotation size in bytes; <= 0: 10 MiB
  std::int64_t Keep = 0;   // bound on the number of log files; <= 0: 10
  bool Debug = false;      // lets Dbgf and debug-mode writers through
  std::uint8_t Trace = 0;  // 0 no call stack, 1 the logging call, 2 (or more) all frames
};

// Installs the handler the config asks for and sets the debug flag and trace
// level. A null config means Debug true and everything else zero. When the
// directory cannot be created or written for lack of permission and Debug is
// off, items quietly go to standard error; any other failure is returned and
// leaves the state as it was.
dyn::Error InitLogging(const LogConfig* config);

void Debug(bool on);
void Trace(std::uint8_t level);  // above 2 counts as 2

namespace detail {
bool debugOn() noexcept;
void logText(std::string text) noexcept;
}  // namespace detail

// Expands the template (also without values) and logs the text.
template <class... A>
void Logf(std::string_view tmpl, const A&... args) noexcept {
  try {
    detail::logText(dyn::Sprintf(tmpl, args...));
  } catch (...) {
  }
}

// Logf, only while the debug flag is set.
template <class... A>
void Dbgf(std::string_view tmpl, const A&... args) noexcept {
  if (detail::debugOn()) Logf(tmpl, args...);
}

struct WriterOptions {
  bool debugMode = false;
};
using WriterOption = std::function<void(WriterOptions&)>;

// A debug-mode writer logs nothing while the debug flag is off.
WriterOption WithWriterDebugMode(bool on);

// A byte stream that logs every complete line as an item of its own; text
// after the last line feed waits for a later write.
class Writer {
 public:
  explicit Writer(const WriterOptions& options) : dbg_(options.debugMode) {}
  // Takes all bytes; never fails.
  std::size_t Write(std::string_view bytes) noexcept;

 private:
  std::string buf_;
  const bool dbg_;
  std::mutex mu_;
};

template <class... O>
std::shared_ptr<Writer> NewWriter(const O&... options) {
  WriterOptions o;
  (WriterOption(options)(o), ...);
  return std::make_shared<Writer>(o);
}

}  // namespace qel
