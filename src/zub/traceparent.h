// Parsing a caller's "Traceparent" header: "00-<32 hex>-<16 hex>-<2 hex>",
// letter case ignored. Other versions, other lengths, non-hex digits and
// all-zero ids are refused. Depends on nothing else, so that it can be fuzzed
// on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zub {

struct TraceParent {
  std::string traceId;  // lower case
  std::string parentId;
  std::uint8_t flags = 0;
};
std::optional<TraceParent> ParseTraceparent(std::string_view header);

}  // namespace zub
