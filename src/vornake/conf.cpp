/*
 * Loads the service configuration from a YAML file into a Config. loadConfig resets the Config,
 * then decodeConfig walks the document key by key through the decode helpers. Absent or null keys
 * keep their defaults, and every YAML::Exception becomes a tov error. After decoding, loadConfig
 * asserts the required and bounded fields, sets GIT_SSH_COMMAND when an SSH key is given, and
 * creates the work directory's subdirectories. ParseDuration is shared by every duration key.
 */
#include "vornake/conf.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <type_traits>

#include "dyn/format.h"
#include "qel/yaml.h"
#include "sys/fs.h"
#include "tov/tov.h"
#include "vornake/keys.h"

namespace vornake {

namespace {

// Opened in binary mode so the text reaches the YAML parser byte for byte. Both open and read
// failures report errno.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw tov::Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw tov::Errorf("read %s: %s", path, std::strerror(errno));
  return text.str();
}

// What a value of type T is, for the message that refuses another value.
template <class T>
constexpr const char* kindOf() {
  // bool is tested before is_integral, because bool is itself an integral type.
  if constexpr (std::is_same_v<T, bool>) {
    return "true or false";
  } else if constexpr (std::is_integral_v<T>) {
    return "a whole number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a text";
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>, "a key type without a description");
    return "a list of texts";
  }
}

// The value of a key as written, for messages: a scalar's text, else what
// kind of node it is.
std::string shown(const YAML::Node& node) {
  if (node.IsScalar()) return "'" + node.Scalar() + "'";
  return node.IsSequence() ? "a list" : "a mapping";
}

// Reads doc[key] into field when it is given; a value of the wrong type is
// refused by the key's name ("config: max_concurrent_builds: 'lots' is not
// a whole number").
// section: the key's place ("http" for http.max_connections_per_ip).
template <class T>
void decode(const YAML::Node& doc, const char* key, T& field, std::string_view section = {}) {
  // For example, http.max_connections_per_ip: [1] gives "config: http.max_connections_per_ip: a
  // list is not a whole number". Other exceptions from yaml-cpp pass on to decodeConfig's handler.
  const auto node = doc[key];
  if (!node || node.IsNull()) return;
  try {
    field = node.as<T>();
  } catch (const YAML::BadConversion&) {
    const std::string name = section.empty() ? std::string(key) : std::string(section) + "." + key;
    throw tov::Errorf("config: %s: %s is not %s", name, shown(node), kindOf<T>());
  }
}

// ParseDuration's error is rethrown as a YAML::Exception carrying the node's mark, so the message
// decodeConfig builds from it includes the value's position in the file.
void decodeDuration(const YAML::Node& doc, const char* key, std::chrono::milliseconds& field) {
  const auto node = doc[key];
  if (!node || node.IsNull()) return;
  try {
    field = ParseDuration(node.as<std::string>());
  } catch (const tov::Error& e) {
    throw YAML::Exception(node.Mark(), std::string(key) + ": " + e.what());
  }
}

// A list key that is given must hold something: an empty list is a mistake,
// not a way to switch the feature off (leaving the key out does that).
void decodeList(const YAML::Node& doc, const char* key, std::vector<std::string>& field) {
  // Conversion is checked first, so a scalar or a mapping is refused as the wrong type before
  // emptiness is tested.
  const auto node = doc[key];
  if (!node || node.IsNull()) return;
  decode(doc, key, field);
  if (field.empty()) throw tov::Errorf("config: %s: the list is empty", key);
}

// A notify entry holds only the members of its kind.
void requireMembers(const YAML::Node& entry, std::initializer_list<std::string_view> members) {
  // Every key of the mapping must appear in members; the first unknown one is refused at its own
  // position.
  for (const auto& member : entry) {
    const auto name = member.first.as<std::string>();
    if (std::find(members.begin(), members.end(), name) == members.end())
      throw YAML::Exception(member.first.Mark(), "notify: unknown member " + name);
  }
}

void decodeForge(const YAML::Node& entry, const std::string& kind, Config& c) {
  // The kind is known to be other than "webhook" here, so a recognised forge kind is what is
  // required.
  const auto parsed = notify::ParseForgeKind(kind);
  if (!parsed) throw tov::Errorf("config: notify: kind %s: not webhook, gitea, gitlab or github", kind);
  requireMembers(entry, {"kind", "url", "token_file", "repos"});
  // The entry is appended before its checks. A later throw aborts the whole load, and loadConfig
  // resets the Config on the next call.
  Config::ForgeEntry& f = c.Forges.emplace_back();
  f.Forge.kind = *parsed;
  decode(entry, "url", f.Forge.url);
  decode(entry, "token_file", f.TokenFile);
  if (const auto repos = entry["repos"]; repos && !repos.IsNull()) {
    if (!repos.IsMap()) throw YAML::Exception(repos.Mark(), "notify: repos must be a mapping");
    f.Forge.repos = repos.as<std::map<std::string, std::string>>();
  }
  if (f.TokenFile.empty()) throw tov::Errorf("config: notify: a %s entry needs token_file", kind);
  // A GitHub entry may leave url empty; every other forge needs an address.
  if (f.Forge.url.empty() && *parsed != notify::ForgeKind::GitHub)
    throw tov::Errorf("config: notify: a %s entry needs url, the forge's address", kind);
}

// notify: each entry a URL, {kind: webhook, url, secret} for documents signed
// with the secret, or a forge.
void decodeNotify(const YAML::Node& doc, Config& c) {
  const auto node = doc["notify"];
  if (!node || node.IsNull()) return;
  if (!node.IsSequence()) node.as<std::vector<std::string>>();  // refused as yaml-cpp refuses it
  if (node.size() == 0) throw tov::Errorf("config: notify: the list is empty");
  for (const auto& entry : node) {
    if (entry.IsScalar()) {
      // A bare scalar entry is a webhook URL with no secret.
      c.Webhooks.push_back({entry.as<std::string>()});
      continue;
    }
    if (!entry.IsMap()) throw YAML::Exception(entry.Mark(), "notify: an entry is a URL or a mapping");
    // An entry without kind counts as a webhook.
    std::string kind = "webhook";
    decode(entry, "kind", kind);
    if (kind != "webhook") {
      decodeForge(entry, kind, c);
      continue;
    }
    requireMembers(entry, {"kind", "url", "secret"});
    notify::Webhook& hook = c.Webhooks.emplace_back();
    decode(entry, "url", hook.url);
    decode(entry, "secret", hook.secret);
  }
}

void decodeAdditions(const YAML::Node& doc, Config& c) {
  // A retention mapping, even an empty one, switches retention on; the unset fields keep their
  // defaults.
  if (const auto retention = doc["retention"]; retention && !retention.IsNull()) {
    if (!retention.IsMap()) throw YAML::Exception(retention.Mark(), "retention must be a mapping");
    c.Retention.Enabled = true;
    decode(retention, "keep_builds", c.Retention.KeepBuilds, "retention");
    decode(retention, "keep_days", c.Retention.KeepDays, "retention");
    decodeDuration(retention, "interval", c.Retention.Interval);
  }
  decodeNotify(doc, c);
  decode(doc, "public_url", c.PublicURL);
  decodeList(doc, "api_tokens", c.ApiTokens);
  decode(doc, "api_tokens_file", c.ApiTokensFile);
  decode(doc, "api_tokens_for_reads", c.ApiTokensForReads);
}

// triggers, schedules and mirrors: lists of mappings.
YAML::Node listOfMaps(const YAML::Node& doc, const char* key) {
  // An absent or null key gives an empty node, so the caller's loop runs zero times. Each entry is
  // checked to be a mapping before any of them is decoded.
  const auto node = doc[key];
  if (!node || node.IsNull()) return {};
  if (!node.IsSequence()) throw YAML::Exception(node.Mark(), std::string(key) + " must be a list");
  for (const auto& item : node) {
    if (!item.IsMap())
      throw YAML::Exception(item.Mark(), std::string(key) + ": each entry must be a mapping");
  }
  return node;
}

void decodeTriggers(const YAML::Node& doc, trigger::Rules& rules) {
  for (const auto& item : listOfMaps(doc, "triggers")) {
    trigger::PushRule& r = rules.push.emplace_back();
    decode(item, "repo", r.repo);
    decode(item, "branches", r.branches);
    decode(item, "args", r.args);
  }
  for (const auto& item : listOfMaps(doc, "schedules")) {
    trigger::ScheduleRule& r = rules.schedules.emplace_back();
    decode(item, "repo", r.repo);
    decode(item, "branch", r.branch);
    decode(item, "cron", r.cron);
    decode(item, "args", r.args);
    decode(item, "only_if_changed", r.onlyIfChanged);
  }
  for (const auto& item : listOfMaps(doc, "mirrors")) {
    trigger::MirrorRule& r = rules.mirrors.emplace_back();
    decode(item, "name", r.name);
    decode(item, "url", r.url);
    decodeDuration(item, "interval", r.interval);
  }
}

// An empty document leaves every default in place. Only YAML::Exception is converted here; tov
// errors thrown by the helpers pass through with their own text.
void decodeConfig(const std::string& text, Config& c) {
  try {
    const YAML::Node doc = YAML::Load(text);
    if (!doc || doc.IsNull()) return;
    if (!doc.IsMap()) throw YAML::Exception(doc.Mark(), "the configuration must be a mapping");
    decode(doc, "http_port", c.HttpPort);
    if (const auto logging = doc["logging"]; logging && !logging.IsNull())
      qel::DecodeLogConfig(logging, c.Logging);
    decode(doc, "ui", c.UI);
    decode(doc, "repo", c.Repo);
    decode(doc, "workdir", c.Workdir);
    decode(doc, "build_script", c.BuildScript);
    decode(doc, "output_dir", c.OutputDir);
    decode(doc, "max_concurrent_builds", c.MaxConcurrentBuilds);
    decode(doc, "ssh_key", c.SSHKey);
    if (const auto apiLog = doc["api_log"]; apiLog && !apiLog.IsNull())
      common::DecodeApiLog(apiLog, c.ApiLog);
    decode(doc, "max_connections", c.MaxConnections);
    decode(doc, "max_body", c.MaxBody);
    decodeDuration(doc, "git_timeout", c.GitTimeout);
    if (const auto http = doc["http"]; http && !http.IsNull()) {
      if (!http.IsMap()) throw YAML::Exception(http.Mark(), "http must be a mapping");
      decodeDuration(http, "header_timeout", c.Http.HeaderTimeout);
      decodeDuration(http, "idle_timeout", c.Http.IdleTimeout);
      decodeDuration(http, "body_timeout", c.Http.BodyTimeout);
      decode(http, "max_connections_per_ip", c.Http.MaxConnectionsPerIP, "http");
    }
    decodeAdditions(doc, c);
    DecodeClusterKeys(doc, c);
    DecodeUIKeys(doc, c);
    decodeTriggers(doc, c.Triggers);
    c.Warnings = ConfigKeyWarnings(doc);
    decode(doc, "cors_origins", c.CorsOrigins);
  } catch (const YAML::Exception& e) {
    throw tov::New(e.what());
  }
}

// mkdir -p with exactly 0755 for every directory it creates.
void makeDirs(const std::string& path) {
  if (const sys::DirError e = sys::MakeDirs(path, 0755, true)) {
    throw tov::Errorf("mkdir %s: %s", e.path, std::strerror(e.err));
  }
}

}  // namespace

// Digits followed by an optional unit. "1500ms" gives 1500 × 1 ms; "2m" gives 2 × 60000 = 120000
// ms; "30" with no unit counts as seconds. "-1s" and "1.5s" are refused, because there are no
// leading digits or the unit is not recognised. At most 12 digits keeps the product in range:
// 999999999999 × 3600000 ≈ 3.6e18, below the long long limit of about 9.2e18.
std::chrono::milliseconds ParseDuration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const std::string_view unit = text.substr(digits);
  long long scale = 0;
  if (unit.empty() || unit == "s") scale = 1000;
  if (unit == "ms") scale = 1;
  if (unit == "m") scale = 60 * 1000;
  if (unit == "h") scale = 60 * 60 * 1000;
  if (digits == 0 || digits > 12 || scale == 0)
    throw tov::Errorf("invalid duration %q (want e.g. \"30s\", \"2m\", \"1500ms\")", std::string(text));
  return std::chrono::milliseconds(std::stoll(std::string(text.substr(0, digits))) * scale);
}

void loadConfig(const std::string& path, Config& config) {
  // Reset first, so a second load keeps nothing from the previous file.
  config = Config{};
  if (!path.empty()) decodeConfig(readFile(path), config);

  // Runs before the plainer repo check, so a start without -conf gets the message that names the
  // missing file.
  tov::Assert(!path.empty() || !config.Repo.empty(),
              "config: no configuration file was given (start with -conf FILE); repo is required");
  tov::Assert(!config.Repo.empty(), "config: repo is required");
  tov::Assert(!config.Workdir.empty(), "config: workdir is required");
  tov::Assert(config.MaxConcurrentBuilds > 0, "config: max_concurrent_builds must be positive");
  // The cause stays out of the message; start-up prints only this text.
  tov::Assert(config.ApiLog.Init().Empty(), "config: api_log init failed");
  tov::Assert(config.MaxConnections >= 0, "config: max_connections must not be negative");
  tov::Assert(config.Http.MaxConnectionsPerIP >= 0,
              "config: http.max_connections_per_ip must not be negative");
  tov::Assert(config.MaxBody > 0, "config: max_body must be positive");

  if (!config.SSHKey.empty()) {
    // The key's path is inserted into the command text as written.
    const std::string command = "ssh -i " + config.SSHKey + " -o StrictHostKeyChecking=accept-new";
    // The third argument of 1 overwrites any GIT_SSH_COMMAND already in the environment.
    if (::setenv("GIT_SSH_COMMAND", command.c_str(), 1) != 0)
      throw tov::Errorf("setenv GIT_SSH_COMMAND: %s", std::strerror(errno));
  }

  // The three subdirectories are created in this order; the first failure stops the load and names
  // the work directory.
  for (const char* dir : {"builds", "artifacts", "logs"}) {
    try {
      makeDirs(config.Workdir + "/" + dir);
    } catch (const dyn::Error& e) {
      throw tov::Errorf("config: workdir %s: %s", config.Workdir, e.Message());
    }
  }
}

}  // namespace vornake
