// The configuration record, read once from the YAML file before anything
// else starts and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/apilog.h"
#include "internal/builder/slurm.h"
#include "internal/notify/notify.h"
#include "internal/trigger/rules.h"
#include "qel/qel.h"

namespace YAML {
class Node;
}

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
    // Connections from one client address at most; 0: a quarter of the cap.
    std::int64_t MaxConnectionsPerIP = 0;
  } Http;
  // Optional additions; with none of them set the service behaves as before.
  struct RetentionRules {
    bool Enabled = false;         // the section is given: the janitor runs
    std::int64_t KeepBuilds = 0;  // finished builds kept per repository branch; 0: no limit
    std::int64_t KeepDays = 0;    // finished builds older than this many days go; 0: no limit
    std::chrono::milliseconds Interval{std::chrono::hours(1)};  // between the janitor's passes
  };
  RetentionRules Retention;  // retention: {keep_builds, keep_days, interval}
  // notify: the webhooks told of every ended build (a bare URL, or {kind:
  // webhook, url, secret}), and the forges told of every build's start and
  // end ({kind: gitea|gitlab|github, url, token_file, repos}), whose tokens
  // CheckConfig reads from their token files.
  std::vector<notify::Webhook> Webhooks;
  struct ForgeEntry {
    notify::Forge Forge;
    std::string TokenFile;
  };
  std::vector<ForgeEntry> Forges;
  // public_url: the address people reach the service at (behind a proxy,
  // with its path); the URLs the service sends out begin with it. "": this
  // host's name and http_port.
  std::string PublicURL;
  std::vector<std::string> ApiTokens;  // api_tokens, plus the lines of api_tokens_file after CheckConfig
  std::string ApiTokensFile;           // api_tokens_file
  bool ApiTokensForReads = false;      // api_tokens_for_reads
  // triggers, schedules, mirrors: builds that start themselves.
  trigger::Rules Triggers;

  // Where builds run: "local" or "slurm" (with its options), and the
  // directory of caches kept across builds with its size cap (bytes; 0: none).
  std::string Executor = "local";
  builder::SlurmConfig Slurm;
  std::string CacheDir;
  std::int64_t CacheMax = 0;

  // failure_pattern: the first log line it matches is the one the UI marks
  // as where a build failed. commit_url: a link to a commit at the forge,
  // "{repo}", "{branch}" and "{commit}" filled in by the UI; "": no link.
  std::string FailurePattern = R"(error:|Error |FAILED|make: \*\*\*)";
  std::string CommitURL;

  // Unknown and repeated keys of the file, one line each, for the service log.
  std::vector<std::string> Warnings;
  // Browser origins allowed to call the API; empty: every origin.
  std::vector<std::string> CorsOrigins;
};

// A duration text: "30s", "2m", "1500ms", "1h"; a bare integer means
// seconds. Throws dyn::Error on anything else.
std::chrono::milliseconds ParseDuration(std::string_view text);

// Fills `config` from the file at `path` (none: defaults only), checks it,
// sets GIT_SSH_COMMAND when an SSH key is given and prepares the work
// directory's builds/, artifacts/ and logs/ (0755). Throws dyn::Error with the
// message start-up prints.
void loadConfig(const std::string& path, Config& config);

// The checks that look at the system, after loadConfig: the repository root
// is a directory, the work directory is writable, the port lies in 1..65535,
// the ui directory (when set) exists, the retention counts are positive, the
// webhooks and forges are http(s) URLs, the tokens are usable and the
// triggers, schedules and mirrors pass their checks. Reads api_tokens_file
// into ApiTokens and each forge's token_file into its token. Throws dyn::Error with one line naming the key
// and its value (never a token's text).
void CheckConfig(Config& config);

// The keys of where builds run (conf_cluster.cpp): decoded from the file by
// loadConfig, checked against the system by CheckConfig. Both throw one line
// naming the key.
void DecodeClusterKeys(const YAML::Node& doc, Config& config);
void CheckClusterKeys(const Config& config);

// failure_pattern and commit_url (conf_ui.cpp): decoded and checked by
// loadConfig. A pattern RE2 refuses, or one the browser would read
// otherwise, and a template that is not http(s) or has no "{commit}" throw
// one line naming the key.
void DecodeUIKeys(const YAML::Node& doc, Config& config);

}  // namespace vornake
