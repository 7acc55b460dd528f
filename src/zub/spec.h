// The API manifest's records: one ApiSpec per method of every endpoint, with
// its parameters (ParamSpec) and sample replies (ReplyDesc). Their JSON forms
// keep the members in the order below, members marked "left out when empty"
// only when they have content:
//   ApiSpec    {"tags"?, "endpoint", "method", "help"?, "params"?, "output"?}
//   ParamSpec  {"default"?, "name", "type", "rules"?, "help"?, "required"}
//   ReplyDesc  {"spec", "mime", "raw"}
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dyn/json.h"
#include "dyn/value.h"
#include "zub/internal/reply.h"

namespace zub {

struct ParamSpec {
  std::optional<std::string> Default;
  std::string Name;
  std::string Type;
  std::vector<std::vector<std::string>> Rules;
  std::vector<std::string> Help;
  bool Required = false;

  void WriteJSON(dyn::JsonWriter& json) const;
};

struct ReplyDesc {
  internal::Reply Spec{0};
  std::string Mime;
  bool Raw = false;

  void WriteJSON(dyn::JsonWriter& json) const;
};

struct ApiSpec {
  std::map<std::string, std::vector<std::string>> Tags;
  std::string Endpoint;
  std::string Method;
  std::vector<std::string> Help;
  std::vector<ParamSpec> Params;
  std::vector<ReplyDesc> Output;

  void WriteJSON(dyn::JsonWriter& json) const;
  // The entry as a value a reply's data can hold, written with its members
  // in the order above (indented like the reply envelope).
  dyn::Value ToValue() const;
};

}  // namespace zub
