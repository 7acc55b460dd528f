#include "stack/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace stack {

namespace {

backtrace_state* sharedState() {
  // One state for the whole process: libbacktrace reads the debug
  // information once and is safe for concurrent use when threaded.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, nullptr, nullptr);
  return state;
}

std::string demangle(const char* name) {
  if (name == nullptr) return "?";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "ns::f(int, char const*) const" -> "ns::f"; keeps "(anonymous namespace)".
std::string withoutParameters(std::string name) {
  int angle = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<')
      ++angle;
    else if (c == '>')
      --angle;
    else if (c == '(' && angle == 0) {
      static constexpr std::string_view anon = "(anonymous namespace)";
      if (name.compare(i, anon.size(), anon) == 0) {
        i += anon.size() - 1;
        continue;
      }
      // A lambda's operator() keeps its "::{lambda()#1}" part; only the last
      // parameter list of the outermost name is dropped.
      std::size_t depth = 0, j = i;
      for (; j < name.size(); ++j) {
        if (name[j] == '(')
          ++depth;
        else if (name[j] == ')' && --depth == 0)
          break;
      }
      if (j + 1 < name.size() && name.compare(j + 1, 2, "::") == 0) {
        i = j;
        continue;
      }
      return name.substr(0, i);
    }
  }
  return name;
}

bool skipped(const Frame& f, const std::vector<std::string_view>& prefixes) {
  // Inlined frames of the standard library carry unqualified names: their
  // header location gives them away.
  if (f.file.compare(0, 13, "/usr/include/") == 0) return true;
  for (auto p : prefixes)
    if (f.function.compare(0, p.size(), p) == 0) return true;
  return false;
}

// Drops a leading return type ("void ns::f<int>" -> "ns::f<int>").
std::string withoutReturnType(std::string name) {
  int depth = 0;
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(')
      ++depth;
    else if (c == '>' || c == ')')
      --depth;
    else if (c == ' ' && depth == 0)
      cut = i;
  }
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

std::string readableName(const char* raw) {
  return withoutReturnType(withoutParameters(demangle(raw)));
}

void onSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  *static_cast<std::string*>(data) = symname ? symname : "";
}

// The frames of one address: inlined ones first, the real function last.
int onFrame(void* data, uintptr_t, const char* filename, int lineno, const char* function) {
  auto* frames = static_cast<std::vector<Frame>*>(data);
  frames->push_back(Frame{filename ? filename : "?", filename ? lineno : 0, function ? function : ""});
  return 0;
}

void onError(void*, const char*, int) {}

}  // namespace

__attribute__((noinline)) std::vector<std::uintptr_t> Capture(int skip) {
  void* buf[128];
  const int n = ::backtrace(buf, 128);
  // Start at our caller's frame, found by its return address: a sanitizer's
  // interceptor of backtrace() adds a frame of its own in front.
  void* const caller = __builtin_return_address(0);
  int start = 0;
  while (start < n && buf[start] != caller) ++start;
  if (start == n) start = 1;
  std::vector<std::uintptr_t> pcs;
  for (int i = start + skip; i < n; ++i) pcs.push_back(reinterpret_cast<std::uintptr_t>(buf[i]));
  return pcs;
}

std::vector<Frame> Symbolize(const std::vector<std::uintptr_t>& pcs,
                             const std::vector<std::string_view>& skipPrefixes) {
  // libbacktrace loads the debug information on first use without guarding
  // it: concurrent first lookups each load it again (a second apiece) and
  // race. Reports are rare, so one at a time costs nothing.
  static std::mutex symbolising;
  std::lock_guard lock(symbolising);
  std::vector<Frame> frames;
  for (auto pc : pcs) {
    // Return addresses point after the call; look up the call itself.
    std::vector<Frame> here;
    backtrace_pcinfo(sharedState(), pc - 1, onFrame, onError, &here);
    if (here.empty()) here.push_back(Frame{"?", 0, ""});
    // Debug information names functions without their scope; the symbol
    // table has the qualified name of the real (outermost) function.
    std::string symbol;
    backtrace_syminfo(sharedState(), pc - 1, onSymbol, onError, &symbol);
    if (!symbol.empty()) here.back().function = symbol;
    for (auto& f : here) {
      if (f.function.empty() && f.file == "?") continue;
      f.function = f.function.empty() ? "?" : readableName(f.function.c_str());
      if (!skipped(f, skipPrefixes)) frames.push_back(std::move(f));
    }
  }
  return frames;
}

std::string Render(const Frame& f) {
  return "(" + f.file + ":" + std::to_string(f.line) + ") " + f.function;
}

std::vector<std::string> RenderAll(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& f : frames) out.push_back(Render(f));
  return out;
}

const std::vector<std::string_view>& DefaultFilter() {
  static const std::vector<std::string_view> prefixes = {"std::",
                                                         "__gnu_cxx::",
                                                         "__cxa",
                                                         "__cxxabiv1",
                                                         "_Unwind",
                                                         "__libc_start",
                                                         "start_thread",
                                                         "clone",
                                                         "__clone",
                                                         "_start",
                                                         "execute_native_thread_routine",
                                                         "stack::",
                                                         "dyn::",
                                                         "?"};
  return prefixes;
}

}  // namespace stack
