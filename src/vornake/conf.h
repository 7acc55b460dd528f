// The configuration record, read once from the YAML file before anything
// else starts and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/apilog.h"
#include "qel/qel.h"

namespace vornake {

struct Config {
  std::int64_t HttpPort = 8080;
  qel::LogConfig Logging;
  std::string UI;
  std::string Repo;
  std::string Workdir;
  std::string BuildScript = "mkimg.sh";
  std::string OutputDir = "build_output";
  std::int64_t MaxConcurrentBuilds = 3;
  common::ApiLog ApiLog;
  std::string SSHKey;
  // Live HTTP connections at most; 0 derives the cap from the descriptor limit.
  std::int64_t MaxConnections = 0;
  // Request bodies beyond this many bytes are refused with 413.
  std::int64_t MaxBody = 64 << 20;
  // Time limit of one git command of a build.
  std::chrono::milliseconds GitTimeout{10 * 60 * 1000};
  // The `http:` section: time limits of the HTTP server.
  struct {
    std::chrono::milliseconds HeaderTimeout{30'000};
    std::chrono::milliseconds IdleTimeout{75'000};
    std::chrono::milliseconds BodyTimeout{60'000};
  } Http;
};

// A duration text: "30s", "2m", "1500ms", "1h"; a bare integer means
// seconds. Throws dyn::Error on anything else.
std::chrono::milliseconds ParseDuration(std::string_view text);

// Fills `config` from the file at `path` (none: defaults only), checks it,
// sets GIT_SSH_COMMAND when an SSH key is given and prepares the work
// directory's builds/, artifacts/ and logs/ (0755). Throws dyn::Error with the
// message start-up prints.
void loadConfig(const std::string& path, Config& config);

}  // namespace vornake
