// Reading the `logging` section of the configuration file.
#pragma once

#include <yaml-cpp/yaml.h>

#include "qel/qel.h"

namespace qel {

// Applies the keys path, split, keep, debug and trace of a YAML map to
// `config`; absent or null keys leave their field as it is, unknown keys are
// ignored. A value of the wrong type (or a trace outside 0..255) throws the
// YAML library's conversion exception.
void DecodeLogConfig(const YAML::Node& node, LogConfig& config);

}  // namespace qel
