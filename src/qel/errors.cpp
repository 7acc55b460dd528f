#include <cstdlib>

#include "dyn/format.h"
#include "qel/detail.h"
#include "qel/state.h"
#include "stack/stack.h"
#include "sys/fs.h"

namespace qel::detail {

namespace {

std::string fallbackDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Moves logging from `source`, which the system refuses to let write, to the
// temporary directory with default settings. Only the current handler is
// replaced: an item already handed to an older one finishes there. When the
// temporary directory is itself the refused one, standard error takes over.
void fallBack(const std::shared_ptr<Handler>& source) {
  auto* rotating = dynamic_cast<RotatingHandler*>(source.get());
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (source == nullptr || s.current != source) return;
    const auto dir = sys::AbsoluteDir(fallbackDir());
    std::shared_ptr<Handler> replacement = StderrHandler();
    if (rotating == nullptr || rotating->Dir() != dir) {
      auto [handler, err] = RotatedHandler(dir, 0, 0);
      if (err) {
        writeStderr(dyn::Sprintf("ERROR: qel: %v\n", err));
      } else {
        replacement = std::move(handler);
      }
    }
    s.current = std::move(replacement);
  }
  if (rotating != nullptr) rotating->Close();
}

void writeStack(const dyn::Error& err) {
  const auto& pcs = err.Stack();
  std::string text;
  for (const auto& frame : stack::Symbolize(pcs.empty() ? stack::Capture(2) : pcs))
    text += "   " + stack::Render(frame) + "\n";
  writeStderr(text);
}

}  // namespace

bool onErr(const OsError& e, const std::shared_ptr<Handler>& source) noexcept {
  if (!e) return false;
  try {
    writeStderr(dyn::Sprintf("ERROR: qel: %v\n", e.err));
    if (e.permission) {
      fallBack(source);
    } else {
      writeStack(e.err);
    }
  } catch (...) {
  }
  return true;
}

}  // namespace qel::detail
