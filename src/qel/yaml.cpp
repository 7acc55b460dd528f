#include "qel/yaml.h"

namespace qel {

namespace {

template <class T>
void decode(const YAML::Node& node, const char* key, T& field) {
  const auto value = node[key];
  if (value && !value.IsNull()) field = value.as<T>();
}

}  // namespace

void DecodeLogConfig(const YAML::Node& node, LogConfig& config) {
  if (!node || node.IsNull()) return;
  if (!node.IsMap()) throw YAML::TypedBadConversion<LogConfig>(node.Mark());
  decode(node, "path", config.Path);
  decode(node, "split", config.Split);
  decode(node, "keep", config.Keep);
  decode(node, "debug", config.Debug);
  // Read as a number: the YAML library takes an 8-bit type for a character.
  long long trace = config.Trace;
  decode(node, "trace", trace);
  if (trace < 0 || trace > 255) throw YAML::TypedBadConversion<std::uint8_t>(node["trace"].Mark());
  config.Trace = static_cast<std::uint8_t>(trace);
}

}  // namespace qel
