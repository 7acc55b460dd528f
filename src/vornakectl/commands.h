// vornakectl's commands: each parses nothing itself but reads the
// arguments and options the command line gave it, calls the service, and
// returns the process's exit status (see docs/cli.md).
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vornakectl/client.h"

namespace vornakectl {

enum Exit : int {
  kOk = 0,
  kFailed = 1,     // the build failed, or a checksum did not match
  kCancelled = 2,  // the build was cancelled
  kRefused = 3,    // the service refused the request
  kUnreachable = 4,
  kLocal = 5,  // a local failure: a file that could not be written
  kUsage = 64,
};

// A command line that names no valid call (a task id that is not one).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Invocation {
  std::vector<std::string> args;                    // positional, after the command
  std::multimap<std::string, std::string> options;  // long names without "--"; flags map to ""
  bool Has(const std::string& name) const { return options.count(name) > 0; }
  std::optional<std::string> Value(const std::string& name) const;
  std::vector<std::string> Values(const std::string& name) const;
};

struct Command {
  std::string_view name;
  std::string_view synopsis;  // arguments and options after the name
  std::string_view help;
  std::size_t minArgs, maxArgs;
  std::vector<std::string_view> options;  // accepted besides the global ones
  int (*run)(Client&, const Invocation&);
};

const std::vector<Command>& Commands();
const Command* FindCommand(std::string_view name);

// Whether an option takes a value (all others are flags).
bool TakesValue(std::string_view name);

}  // namespace vornakectl
