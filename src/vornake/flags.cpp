/*
 * Parses the command line into Flags, stopping at the first argument that is not an option. Help
 * ends with status 0 and the usage text; any bad option ends with status 2, its error line and
 * then the usage; a result still holding exitStatus -1 means start-up goes on.
 */
#include "vornake/flags.h"

#include "dyn/format.h"

namespace vornake {

namespace {

std::string usage(const std::string& program) {
  return dyn::Sprintf(
      "Usage of %s:\n"
      "  -conf string\n"
      "    \t配置文件路径\n"
      "  -version\n"
      "    \t显示版本信息\n",
      program);
}

bool parseBool(const std::string& text, bool& out) {
  // Only these six spellings of each value are taken; any other text leaves `out` as it was and
  // returns false.
  static const char* trues[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* falses[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : trues)
    if (text == t) return out = true, true;
  for (auto f : falses)
    if (text == f) return out = false, true;
  return false;
}

FlagsResult fail(const std::string& program, const std::string& line) {
  return {{}, 2, line + "\n" + usage(program)};
}

}  // namespace

FlagsResult ParseFlags(const std::vector<std::string>& args, const std::string& program) {
  FlagsResult res;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    // One or two dashes are stripped; a third dash ("---x") or an empty name ("-=x") is bad
    // syntax.
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(program, "bad flag syntax: " + arg);
    std::string value;
    const auto eq = name.find('=');
    const bool hasValue = eq != std::string::npos;
    if (hasValue) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") return {{}, 0, usage(program)};
    if (name == "version") {
      if (hasValue && !parseBool(value, res.flags.version))
        return fail(program, dyn::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      if (!hasValue) res.flags.version = true;
    } else if (name == "conf") {
      if (!hasValue) {
        // A separate value is taken as it is, even when it starts with a dash: "-conf -version"
        // reads "-version" as the path.
        if (i + 1 >= args.size()) return fail(program, "flag needs an argument: -" + name);
        value = args[++i];
      }
      res.flags.conf = value;
    } else {
      return fail(program, "flag provided but not defined: -" + name);
    }
  }
  return res;
}

}  // namespace vornake
