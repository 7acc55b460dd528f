// Traceparent header values. An accepted value spells back to the input
// (letter case aside) with lower-case, non-zero ids; nothing else is accepted.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zub/traceparent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string header(reinterpret_cast<const char*>(data), size);
  const auto tp = zub::ParseTraceparent(header);
  if (!tp) return 0;
  char flags[3];
  std::snprintf(flags, sizeof flags, "%02x", tp->flags);
  const std::string spelled = "00-" + tp->traceId + "-" + tp->parentId + "-" + flags;
  if (spelled.size() != header.size()) std::abort();
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != spelled[i]) std::abort();
  }
  if (tp->traceId == std::string(32, '0') || tp->parentId == std::string(16, '0')) std::abort();
  return 0;
}
