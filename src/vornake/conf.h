// The configuration record, read once from the YAML file before anything
// else starts and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  std::string SSHKey;
  // Browser origins allowed to call the API; empty: every origin.
  std::vector<std::string> CorsOrigins;
};

// Fills `config` from the file at `path` (none: defaults only), checks it,
// sets GIT_SSH_COMMAND when an SSH key is given and prepares the work
// directory's builds/, artifacts/ and logs/ (0755). Throws dyn::Error with the
// message start-up prints.
void loadConfig(const std::string& path, Config& config);

}  // namespace vornake
