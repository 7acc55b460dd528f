/*
 * Collects written bytes and logs each complete line without its line feed; a debug-mode writer
 * logs only while the debug flag is set.
 */
#include "qel/qel.h"

namespace qel {

WriterOption WithWriterDebugMode(bool on) {
  return [on](WriterOptions& o) { o.debugMode = on; };
}

std::size_t Writer::Write(std::string_view bytes) noexcept {
  try {
    std::lock_guard lock(mu_);
    buf_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = buf_.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!dbg_ || detail::debugOn()) detail::logText(buf_.substr(start, end - start));
    }
    // Keeps only the unfinished tail.
    buf_.erase(0, start);
  } catch (...) {
  }
  return bytes.size();
}

}  // namespace qel
