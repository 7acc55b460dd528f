// The service's one JSON writer. House rules: map members in ascending byte
// order (dyn::Map keeps them so), "<" ">" "&" escaped as \u003c \u003e \u0026
// unless escapeHTML is off, U+2028/U+2029 escaped, invalid UTF-8 written as
// \ufffd, empty containers as [] and {}, and with indent a newline plus the
// indent per level ("key": value with one blank after the colon).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dyn/value.h"

namespace dyn {

struct JsonOptions {
  std::string indent;  // empty: compact
  bool escapeHTML = true;
};

// Streaming writer for code that emits JSON without building Values first.
// Calls must form valid JSON; Key only inside objects.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonOptions opts = {});

  JsonWriter& Null();
  JsonWriter& Bool(bool b);
  JsonWriter& Int(std::int64_t i);
  JsonWriter& Uint(std::uint64_t u);
  JsonWriter& Double(double d);
  JsonWriter& String(std::string_view s);
  JsonWriter& Key(std::string_view k);
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // A complete JSON text written as one value, re-indented to the current level.
  JsonWriter& RawValue(std::string_view json);
  JsonWriter& Write(const Value& v);

 private:
  void beforeValue();
  void newline();
  void close(char c);

  struct Level {
    bool empty = true;
  };
  std::string& out_;
  JsonOptions opts_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

std::string ToJSON(const Value& v, const JsonOptions& opts = {});
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML = true);

}  // namespace dyn
