// Call stacks: capture return addresses cheaply where a failure is made, and
// symbolise them only when a report is written. One process-wide libbacktrace
// state serves every thread (per-thread symbolisation state is far too costly
// with a thread per connection).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace stack {

// Return addresses of the calling thread, innermost first, leaving out `skip`
// frames above the caller of Capture (skip 0: the first address is in the
// function that called Capture).
std::vector<std::uintptr_t> Capture(int skip = 0);

struct Frame {
  std::string file;      // source file path, "?" when unknown
  int line = 0;          // 0 when unknown
  std::string function;  // demangled qualified name, "?" when unknown
};

// The run-time support's own frames (the C++ runtime, libc's thread start,
// the standard library) that no report should show.
const std::vector<std::string_view>& DefaultFilter();

// Symbolises the addresses (inlined frames expanded, parameter lists dropped
// from function names) and leaves out every frame whose function name starts
// with one of the prefixes, and frames nothing is known about.
std::vector<Frame> Symbolize(const std::vector<std::uintptr_t>& pcs,
                             const std::vector<std::string_view>& skipPrefixes = DefaultFilter());

// "(file:line) function"
std::string Render(const Frame& f);
std::vector<std::string> RenderAll(const std::vector<Frame>& frames);

}  // namespace stack
