// The keys the configuration file may hold, in one table, and the check of a
// parsed file against it. Unknown and repeated keys are not errors (an older
// file may carry a key that was removed since): they come back as warning
// lines for the service log.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace vornake {

// One warning per unknown key ("config: unknown key \"max_concurent_builds\"")
// and per key given more than once in the same map ("config: key \"repo\" is
// given 2 times"). Nested keys are named by their dotted path
// ("retention.keep_build", "api_log.filter[1].rte").
std::vector<std::string> ConfigKeyWarnings(const YAML::Node& doc);

}  // namespace vornake
