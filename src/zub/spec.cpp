/*
 * Writes the API description structures as JSON through dyn::JsonWriter. ApiSpec nests ParamSpec
 * and ReplyDesc objects, and optional fields are left out when they are empty or absent. ToValue
 * renders an ApiSpec as indented raw JSON.
 */
#include "zub/spec.h"

namespace zub {

namespace {

void writeTexts(dyn::JsonWriter& json, const std::vector<std::string>& texts) {
  json.BeginArray();
  for (const auto& t : texts) json.String(t);
  json.EndArray();
}

}  // namespace

void ParamSpec::WriteJSON(dyn::JsonWriter& json) const {
  json.BeginObject();
  // "default" is omitted when absent, which keeps it distinct from an empty-string default.
  if (Default) json.Key("default").String(*Default);
  json.Key("name").String(Name);
  json.Key("type").String(Type);
  if (!Rules.empty()) {
    json.Key("rules").BeginArray();
    // Each rule is written as an array of paragraphs, and a rule without a description becomes [].
    for (const auto& rule : Rules) writeTexts(json, rule);
    json.EndArray();
  }
  // Key returns the writer, so writeTexts continues from the key it just wrote.
  if (!Help.empty()) writeTexts(json.Key("help"), Help);
  json.Key("required").Bool(Required);
  json.EndObject();
}

void ReplyDesc::WriteJSON(dyn::JsonWriter& json) const {
  json.BeginObject();
  // The reply's spec is inserted as already-serialized JSON.
  json.Key("spec").RawValue(Spec.MarshalJSON());
  json.Key("mime").String(Mime);
  json.Key("raw").Bool(Raw);
  json.EndObject();
}

void ApiSpec::WriteJSON(dyn::JsonWriter& json) const {
  json.BeginObject();
  if (!Tags.empty()) {
    json.Key("tags").BeginObject();
    // Categories appear in the map's own iteration order, each holding an array of tags.
    for (const auto& [category, tags] : Tags) writeTexts(json.Key(category), tags);
    json.EndObject();
  }
  json.Key("endpoint").String(Endpoint);
  json.Key("method").String(Method);
  if (!Help.empty()) writeTexts(json.Key("help"), Help);
  if (!Params.empty()) {
    json.Key("params").BeginArray();
    for (const auto& p : Params) p.WriteJSON(json);
    json.EndArray();
  }
  if (!Output.empty()) {
    json.Key("output").BeginArray();
    for (const auto& o : Output) o.WriteJSON(json);
    json.EndArray();
  }
  json.EndObject();
}

dyn::Value ApiSpec::ToValue() const {
  std::string text;
  dyn::JsonWriter json(text, dyn::JsonOptions{.indent = "    "});
  WriteJSON(json);
  return dyn::RawJSON(std::move(text));
}

}  // namespace zub
