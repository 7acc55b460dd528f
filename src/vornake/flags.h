// The command line: single- or double-dash options, "-name value" or
// "-name=value"; boolean options take no separate value. Parsing stops at the
// first argument that is not an option or after "--".
#pragma once

#include <string>
#include <vector>

namespace vornake {

struct Flags {
  std::string conf;
  bool version = false;
};

struct FlagsResult {
  Flags flags;
  // 0: go on; otherwise exit with it (0 after -h, 2 after a bad option),
  // the usage already written to `usage`.
  int exitStatus = -1;
  std::string message;  // what to print on standard error before exiting
};

FlagsResult ParseFlags(const std::vector<std::string>& args, const std::string& program);

}  // namespace vornake
