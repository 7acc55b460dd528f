/*
 * Checks a parsed configuration document against a table of the keys each section may hold, and
 * returns warnings instead of failing. ConfigKeyWarnings starts checkMap at the root. checkMap
 * warns of unknown and repeated keys of one map, then descends into each known key's map under the
 * dotted section name, and into each item of its list under that name with "[]" added, so one
 * table entry covers every item. Only sections listed in the table are walked.
 */
#include "vornake/keys.h"

#include <map>
#include <set>
#include <string_view>

#include "dyn/format.h"

namespace vornake {

namespace {

// Every section of the file and its keys. A section is named by the dotted
// path of its key; "[]" marks a list whose items are maps. Adding a key to the
// configuration means adding it here; a section not listed is not looked into.
const std::map<std::string, std::set<std::string>, std::less<>>& knownKeys() {
  static const std::map<std::string, std::set<std::string>, std::less<>> keys = {
      {"",
       {
           "http_port",
           "logging",
           "ui",
           "repo",
           "workdir",
           "build_script",
           "output_dir",
           "max_concurrent_builds",
           "api_log",
           "ssh_key",
           "retention",
           "notify",
           "public_url",
           "api_tokens",
           "api_tokens_file",
           "api_tokens_for_reads",
           "cors_origins",
           "max_connections",
           "max_body",
           "git_timeout",
           "http",
           "executor",
           "slurm",
           "cache_dir",
           "triggers",
           "schedules",
           "mirrors",
           "failure_pattern",
           "commit_url",
       }},
      {"slurm", {"partition", "cpus", "mem", "time", "constraint", "extra", "poll", "repos"}},
      {"logging", {"path", "split", "keep", "debug", "trace"}},
      {"api_log", {"logger", "filter"}},
      {"api_log.filter[]", {"subj", "expr", "rate", "fold"}},
      {"retention", {"keep_builds", "keep_days", "interval", "cache_max"}},
      {"http", {"header_timeout", "idle_timeout", "body_timeout", "max_connections_per_ip"}},
      {"triggers[]", {"repo", "branches", "args"}},
      {"schedules[]", {"repo", "branch", "cron", "args", "only_if_changed"}},
      {"mirrors[]", {"name", "url", "interval"}},
  };
  return keys;
}

std::string joinKey(std::string_view section, std::string_view key) {
  return section.empty() ? std::string(key) : std::string(section) + "." + std::string(key);
}

// `section` names the table entry and never holds list indexes; `shown` is the name put into
// warnings and does hold them, e.g. section "mirrors[]" is shown as "mirrors[0]".
void checkMap(const YAML::Node& map, const std::string& section, const std::string& shown,
              std::vector<std::string>& warnings) {
  const auto& table = knownKeys();
  const auto known = table.find(section);
  // Sections missing from the table, such as slurm.repos or notify, and values that are not maps
  // are passed over without a warning.
  if (known == table.end() || !map.IsMap()) return;
  std::map<std::string, int> seen;
  std::vector<std::string> order;
  // Counts each key and keeps the order in which keys first appear, so warnings follow the file's
  // order and a repeated key yields one warning with its count.
  for (const auto& entry : map) {
    const std::string key = entry.first.Scalar();
    if (seen[key]++ == 0) order.push_back(key);
  }
  for (const auto& key : order) {
    const std::string name = joinKey(shown, key);
    if (!known->second.contains(key)) {
      warnings.push_back(dyn::Sprintf("config: unknown key \"%s\"", name));
      // An unknown key's contents are not looked into.
      continue;
    }
    if (seen[key] > 1)
      warnings.push_back(dyn::Sprintf("config: key \"%s\" is given %d times", name, seen[key]));
    const YAML::Node value = map[key];
    const std::string child = joinKey(section, key);
    if (value.IsMap()) checkMap(value, child, name, warnings);
    if (value.IsSequence()) {
      // Each list item is checked on its own; an item that is not a map is passed over by the
      // check at the top.
      for (std::size_t i = 0; i < value.size(); ++i)
        checkMap(value[i], child + "[]", dyn::Sprintf("%s[%d]", name, i), warnings);
    }
  }
}

}  // namespace

std::vector<std::string> ConfigKeyWarnings(const YAML::Node& doc) {
  std::vector<std::string> warnings;
  checkMap(doc, "", "", warnings);
  return warnings;
}

}  // namespace vornake
