// The keys of where builds run: executor, slurm, cache_dir and the cache's
// retention cap.
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <optional>

#include "internal/builder/slurm.h"
#include "tov/tov.h"
#include "vornake/conf.h"

namespace vornake {

namespace {

// The scalar's text, or "?" for a mapping, a list or a missing node, so error lines always show
// something. executor takes its value through it too, so a mapping given there reads as "?" and
// fails the local-or-slurm check.
std::string text(const YAML::Node& node) {
  return node.IsScalar() ? node.Scalar() : std::string("?");
}

// Slurm keeps job time limits in whole minutes: round up, at least one.
std::int64_t minutesOf(const YAML::Node& node, const std::string& key) {
  try {
    const auto ms = ParseDuration(node.as<std::string>()).count();
    // Rounds up to whole minutes: "90s" is 90000 ms, and (90000 + 59999) / 60000 = 2; a result of
    // 0 is raised to 1.
    return std::max<std::int64_t>(1, (ms + 59'999) / 60'000);
  } catch (const std::exception&) {
    throw tov::Errorf("config: %s: '%s' is not a duration (e.g. \"2h\", \"90m\")", key, text(node));
  }
}

// Fills `o` in place: a key that is absent or null keeps the value `o` already holds, which is how
// each slurm.repos entry inherits the defaults it was copied from; `at` is the dotted prefix the
// error lines name.
void decodeJobOptions(const YAML::Node& map, const std::string& at, builder::SlurmJobOptions& o) {
  if (!map.IsMap()) throw tov::Errorf("config: %s: must be a mapping", at);
  auto scalar = [&](const char* key) -> std::optional<YAML::Node> {
    const YAML::Node node = map[key];
    if (!node || node.IsNull()) return std::nullopt;
    if (!node.IsScalar()) throw tov::Errorf("config: %s.%s: must be a single value", at, key);
    return node;
  };
  if (auto n = scalar("partition")) o.Partition = n->Scalar();
  if (auto n = scalar("constraint")) o.Constraint = n->Scalar();
  if (auto n = scalar("cpus")) {
    try {
      o.Cpus = n->as<std::int64_t>();
    } catch (const YAML::Exception&) {
      // A value that is not an integer becomes -1, so the positive check below reports it the same
      // way as "0" or "-2".
      o.Cpus = -1;
    }
    if (o.Cpus < 1) throw tov::Errorf("config: %s.cpus: '%s' is not a positive whole number", at, text(*n));
  }
  if (auto n = scalar("mem")) {
    if (!builder::IsSlurmMemory(n->Scalar()))
      throw tov::Errorf("config: %s.mem: '%s' is not a size (e.g. 8G, 512M)", at, text(*n));
    o.Mem = n->Scalar();
  }
  if (auto n = scalar("time")) o.TimeMinutes = minutesOf(*n, at + ".time");
  if (const YAML::Node extra = map["extra"]; extra && !extra.IsNull()) {
    if (!extra.IsSequence()) throw tov::Errorf("config: %s.extra: must be a list of sbatch options", at);
    // A given list replaces the inherited one instead of adding to it.
    o.Extra.clear();
    for (const auto& item : extra) {
      if (!item.IsScalar() || !item.Scalar().starts_with("-"))
        throw tov::Errorf("config: %s.extra: '%s' is not an sbatch option", at, text(item));
      o.Extra.push_back(item.Scalar());
    }
  }
}

void decodeSlurm(const YAML::Node& slurm, Config& c) {
  // The slurm mapping itself holds the default job options beside poll and repos, which
  // decodeJobOptions does not read. The defaults are decoded first, so every repository entry
  // below starts from the finished defaults.
  decodeJobOptions(slurm, "slurm", c.Slurm.Defaults);
  if (const YAML::Node poll = slurm["poll"]; poll && !poll.IsNull()) {
    try {
      c.Slurm.Poll = ParseDuration(poll.as<std::string>());
    } catch (const std::exception&) {
      throw tov::Errorf("config: slurm.poll: '%s' is not a duration (e.g. \"2s\")", text(poll));
    }
    // A duration that parses to zero or less is refused here.
    if (c.Slurm.Poll.count() <= 0) throw tov::Errorf("config: slurm.poll: must be positive");
  }
  if (const YAML::Node repos = slurm["repos"]; repos && !repos.IsNull()) {
    if (!repos.IsMap()) throw tov::Errorf("config: slurm.repos: must map repository names to options");
    for (const auto& entry : repos) {
      const std::string name = entry.first.as<std::string>();
      builder::SlurmJobOptions o = c.Slurm.Defaults;
      decodeJobOptions(entry.second, "slurm.repos." + name, o);
      c.Slurm.Repos[name] = std::move(o);
    }
  }
}

// "50G", "512M", "1T" or a number of bytes.
std::int64_t parseSize(const YAML::Node& node, const std::string& key) {
  // Leading digits, then at most one unit letter in binary multiples: for "50G" there are 2 digits
  // and unit "G", so the shift is 30 and the result is 50 << 30 = 53687091200 bytes. "512" is 512
  // bytes; "1.5G" leaves unit ".5G" and is refused, as is "?", which has no digits.
  const std::string s = text(node);
  std::size_t digits = 0;
  while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
  const std::string unit = s.substr(digits);
  int shift = -1;
  if (unit.empty()) shift = 0;
  if (unit == "K" || unit == "k") shift = 10;
  if (unit == "M" || unit == "m") shift = 20;
  if (unit == "G" || unit == "g") shift = 30;
  if (unit == "T" || unit == "t") shift = 40;
  // At most twelve digits, so std::stoll below never sees a number beyond its range.
  if (digits == 0 || digits > 12 || shift < 0)
    throw tov::Errorf("config: %s: '%s' is not a size (e.g. 50G)", key, s);
  return std::stoll(s.substr(0, digits)) << shift;
}

}  // namespace

void DecodeClusterKeys(const YAML::Node& doc, Config& c) {
  if (const YAML::Node executor = doc["executor"]; executor && !executor.IsNull()) {
    c.Executor = text(executor);
    if (c.Executor != "local" && c.Executor != "slurm")
      throw tov::Errorf("config: executor: '%s' is not local or slurm", c.Executor);
  }
  if (const YAML::Node slurm = doc["slurm"]; slurm && !slurm.IsNull()) decodeSlurm(slurm, c);
  if (const YAML::Node cache = doc["cache_dir"]; cache && !cache.IsNull()) c.CacheDir = text(cache);
  // Only cache_max is read from retention here, and only when retention is a mapping.
  if (const YAML::Node retention = doc["retention"]; retention && retention.IsMap()) {
    if (const YAML::Node cap = retention["cache_max"]; cap && !cap.IsNull()) {
      c.CacheMax = parseSize(cap, "retention.cache_max");
    }
  }
}

void CheckClusterKeys(const Config& c) {
  if (c.Executor == "slurm") {
    std::string missing;
    // Every missing command is gathered into one line joined by ", ", so one failed start names
    // them all.
    for (const auto& cmd : builder::MissingSlurmCommands()) missing += (missing.empty() ? "" : ", ") + cmd;
    if (!missing.empty()) throw tov::Errorf("config: executor: slurm: %s not found in PATH", missing);
  }
  // A size cap needs a cache directory to apply to; a cache_dir without a cap is allowed.
  if (c.CacheMax > 0 && c.CacheDir.empty())
    throw tov::Errorf("config: retention.cache_max: no cache_dir is given");
}

}  // namespace vornake
