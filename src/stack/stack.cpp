#include "stack/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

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
    if (c == '<') ++angle;
    else if (c == '>') --angle;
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
        if (name[j] == '(') ++depth;
        else if (name[j] == ')' && --depth == 0) break;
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

struct Collect {
  std::vector<Frame>* frames;
  const std::vector<std::string_view>* skip;
};

bool skipped(const std::string& function, const std::vector<std::string_view>& prefixes) {
  for (auto p : prefixes)
    if (function.compare(0, p.size(), p) == 0) return true;
  return false;
}

void onSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  *static_cast<std::string*>(data) = symname ? symname : "";
}

int onFrame(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto* c = static_cast<Collect*>(data);
  std::string name;
  if (function) {
    name = function;
  } else {
    backtrace_syminfo(sharedState(), pc, onSymbol, nullptr, &name);
  }
  if (name.empty() && filename == nullptr) return 0;
  Frame f{filename ? filename : "?", filename ? lineno : 0, name.empty() ? "?" : withoutParameters(demangle(name.c_str()))};
  if (!skipped(f.function, *c->skip)) c->frames->push_back(std::move(f));
  return 0;
}

void onError(void*, const char*, int) {}

}  // namespace

std::vector<std::uintptr_t> Capture(int skip) {
  void* buf[128];
  const int n = ::backtrace(buf, 128);
  std::vector<std::uintptr_t> pcs;
  // buf[0] is Capture itself.
  for (int i = 1 + skip; i < n; ++i) pcs.push_back(reinterpret_cast<std::uintptr_t>(buf[i]));
  return pcs;
}

std::vector<Frame> Symbolize(const std::vector<std::uintptr_t>& pcs,
                             const std::vector<std::string_view>& skipPrefixes) {
  std::vector<Frame> frames;
  Collect c{&frames, &skipPrefixes};
  for (auto pc : pcs) {
    // Return addresses point after the call; look up the call itself.
    backtrace_pcinfo(sharedState(), pc - 1, onFrame, onError, &c);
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
  static const std::vector<std::string_view> prefixes = {
      "std::", "__gnu_cxx::", "__cxa", "__cxxabiv1", "_Unwind", "__libc_start", "start_thread",
      "clone", "__clone", "_start", "execute_native_thread_routine", "stack::", "dyn::", "?"};
  return prefixes;
}

}  // namespace stack
