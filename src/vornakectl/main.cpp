// vornakectl: the command-line client of a vornake service. The command
// line is read here; the commands themselves are in commands.cpp.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "vornakectl/commands.h"

namespace {

using namespace vornakectl;

// Used when neither --url nor a non-empty VORNAKE_URL is given.
constexpr const char* kDefaultUrl = "http://localhost:8080";

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: vornakectl [--url URL] [--token TOKEN | --token-file FILE] COMMAND [ARGS] [--help]\n\n"
               "The service is at --url, else $VORNAKE_URL, else %s. The access token is\n"
               "--token, else the first line of --token-file, else $VORNAKE_TOKEN.\n\n"
               "commands:\n",
               kDefaultUrl);
  for (const auto& c : Commands()) {
    const std::string line =
        "  " + std::string(c.name) + std::string(10 - c.name.size(), ' ') + std::string(c.synopsis);
    // Trailing spaces are cut so that a command with an empty synopsis, such as repos, ends at its
    // name.
    std::fprintf(out, "%s\n", line.substr(0, line.find_last_not_of(' ') + 1).c_str());
  }
  std::fprintf(out,
               "\nexit status: 0 done (a followed build succeeded), 1 build failed or checksum mismatch,\n"
               "2 build cancelled, 3 refused by the service, 4 service unreachable, 5 local failure,\n"
               "64 usage error. `vornakectl COMMAND --help` describes one command.\n");
}

void commandHelp(const Command& c) {
  std::printf("usage: vornakectl %s %.*s\n\n%.*s\n", std::string(c.name).c_str(),
              static_cast<int>(c.synopsis.size()), c.synopsis.data(), static_cast<int>(c.help.size()),
              c.help.data());
}

int usageError(const std::string& text) {
  std::fprintf(stderr, "vornakectl: %s\n(vornakectl --help lists the commands)\n", text.c_str());
  return kUsage;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  // An unreadable token file is reported as a usage error with exit status 64.
  if (!in) throw UsageError("cannot read the token file " + path + ": " + std::strerror(errno));
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

int run(int argc, char** argv) {
  const Command* command = nullptr;
  Invocation in;
  bool help = false, optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // After "--" every argument is positional, even one that begins with '-'.
    if (!optionsEnd && arg == "--") {
      optionsEnd = true;
      continue;
    }
    // A lone "-" is taken as a positional argument.
    if (!optionsEnd && arg.size() > 1 && arg[0] == '-') {
      std::string name, value;
      bool hasValue = false;
      if (arg == "-h" || arg == "--help") {
        help = true;
        continue;
      }
      if (arg == "-f") {
        name = "follow";
      } else if (arg == "-o") {
        name = "output";
      } else if (arg.starts_with("--")) {
        name = arg.substr(2);
        // Splits at the first '=': "--memo=a=b" gives memo "a=b".
        if (const auto eq = name.find('='); eq != std::string::npos) {
          value = name.substr(eq + 1);
          name.resize(eq);
          hasValue = true;
        }
      } else {
        return usageError("unknown option " + arg);
      }
      // A value option written without '=' takes the next argument, even if that argument starts
      // with '-'.
      if (TakesValue(name) && !hasValue) {
        if (i + 1 >= argc) return usageError("--" + name + " needs a value");
        value = argv[++i];
      } else if (!TakesValue(name) && hasValue) {
        return usageError("--" + name + " takes no value");
      }
      // Options may come before or after the command, and every repeat is kept in the multimap.
      in.options.emplace(name, value);
      continue;
    }
    // The first positional argument names the command; "help" in its place sets help, so
    // "vornakectl help build" shows build's help through args[0].
    if (command == nullptr) {
      if (arg == "help") {
        help = true;
        continue;
      }
      command = FindCommand(arg);
      if (command == nullptr) return usageError("unknown command " + arg);
      continue;
    }
    in.args.push_back(arg);
  }
  if (help) {
    if (command == nullptr && !in.args.empty()) command = FindCommand(in.args[0]);
    command == nullptr ? usage(stdout) : commandHelp(*command);
    return kOk;
  }
  if (command == nullptr) {
    usage(stderr);
    return kUsage;
  }
  // Options are checked only once the whole line is read, since they may precede the command.
  for (const auto& [name, value] : in.options) {
    if (name == "url" || name == "token" || name == "token-file") continue;
    bool accepted = false;
    for (const auto o : command->options) accepted = accepted || o == name;
    if (!accepted) return usageError(std::string(command->name) + " takes no option --" + name);
  }
  if (in.args.size() < command->minArgs || in.args.size() > command->maxArgs)
    return usageError("usage: vornakectl " + std::string(command->name) + " " +
                      std::string(command->synopsis));

  // URL precedence is --url, then a non-empty VORNAKE_URL, then the default. Token precedence is
  // --token, then --token-file, then VORNAKE_TOKEN; an empty VORNAKE_TOKEN still counts.
  std::string url = kDefaultUrl;
  if (const char* env = std::getenv("VORNAKE_URL"); env != nullptr && *env != '\0') url = env;
  if (const auto u = in.Value("url")) url = *u;
  std::string token;
  if (const char* env = std::getenv("VORNAKE_TOKEN"); env != nullptr) token = env;
  if (const auto f = in.Value("token-file")) token = firstLine(*f);
  if (const auto t = in.Value("token")) token = *t;

  Client client(url, token);
  return command->run(client, in);
}

}  // namespace

int main(int argc, char** argv) {
  // Initialised before run constructs the Client, and cleaned up only after run has returned and
  // destroyed it.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = kLocal;
  try {
    status = run(argc, argv);
  } catch (const UsageError& e) {
    // A UsageError thrown later, from taskId or firstLine, gets the same message format and status
    // 64 as a parse error.
    status = usageError(e.what());
  } catch (const Refused& e) {
    std::fprintf(stderr, "vornakectl: %ld %s\n", e.code, e.what());
    status = kRefused;
  } catch (const Unreachable& e) {
    std::fprintf(stderr, "vornakectl: cannot reach the service: %s\n", e.what());
    status = kUnreachable;
  } catch (const std::exception& e) {
    // Any other exception, such as a HashedFile write failure, ends with status 5.
    std::fprintf(stderr, "vornakectl: %s\n", e.what());
    status = kLocal;
  }
  std::fflush(stdout);
  curl_global_cleanup();
  return status;
}
