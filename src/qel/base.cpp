#include <algorithm>
#include <string>
#include <vector>

#include "qel/detail.h"
#include "qel/qel.h"
#include "qel/state.h"
#include "stack/stack.h"

namespace qel {

namespace detail {

State& state() {
  // Never destroyed: threads may still log while the process exits.
  static State* s = new State;
  return *s;
}

std::shared_ptr<Handler> currentHandler() {
  std::lock_guard lock(state().mu);
  return state().current;
}

std::shared_ptr<Handler> exchangeHandler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(state().mu);
  std::swap(state().current, handler);
  return handler;
}

bool debugOn() noexcept {
  return state().debug.load(std::memory_order_relaxed);
}

}  // namespace detail

namespace {

constexpr std::string_view ownPrefix = "qel::";

const std::vector<std::string_view>& frameFilter() {
  static const std::vector<std::string_view> prefixes = [] {
    auto p = stack::DefaultFilter();
    p.push_back(ownPrefix);
    return p;
  }();
  return prefixes;
}

// The qualified name without the return type that names of function template
// instances carry: "void qel::Logf<int>" -> "qel::Logf<int>".
std::string_view qualifiedName(std::string_view function) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < function.size(); ++i) {
    switch (function[i]) {
      case '<':
      case '(':
      case '{':
        ++depth;
        break;
      case '>':
      case ')':
      case '}':
        --depth;
        break;
      case ' ':
        if (depth == 0) start = i + 1;
        break;
    }
  }
  return function.substr(start);
}

bool filtered(const stack::Frame& frame) {
  const auto name = qualifiedName(frame.function);
  return std::any_of(frameFilter().begin(), frameFilter().end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

}  // namespace

void Debug(bool on) {
  detail::state().debug.store(on, std::memory_order_relaxed);
}

void Trace(std::uint8_t level) {
  detail::state().trace.store(std::min<std::uint8_t>(level, 2), std::memory_order_relaxed);
}

namespace detail {

// The frames outside the library and the run-time support, innermost first:
// the first is the code that called Logf, Dbgf or a Writer. With `all` false
// only that one, symbolised alone. Every function between the caller and the
// capture has external linkage: only those carry their qualified name in the
// debug information, which the filter needs.
dyn::List callerFrames(bool all) {
  dyn::List out;
  for (const auto pc : stack::Capture(1)) {
    for (const auto& frame : stack::Symbolize({pc}, frameFilter())) {
      if (filtered(frame)) continue;
      out.emplace_back(stack::Render(frame));
      if (!all) return out;
    }
  }
  return out;
}

void logText(std::string text) noexcept {
  try {
    LogItem item{std::chrono::system_clock::now(), {}, std::move(text)};
    const auto level = state().trace.load(std::memory_order_relaxed);
    if (level > 0) item.Attr["callstack"] = callerFrames(level > 1);
    if (const auto handler = currentHandler()) {
      handler->Emit(item);
    } else {
      writeStderr(render(item));
    }
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace qel
