// Traceparent header values: parsed on their own and through the start of a
// call's trace. An accepted value spells back to the input (letter case
// aside) with lower-case, non-zero ids; a refused one starts a new trace.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/http.h"
#include "zub/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string header(reinterpret_cast<const char*>(data), size);
  const auto tp = zub::ParseTraceparent(header);
  if (tp) {
    char flags[3];
    std::snprintf(flags, sizeof flags, "%02x", tp->flags);
    const std::string spelled = "00-" + tp->traceId + "-" + tp->parentId + "-" + flags;
    if (spelled.size() != header.size()) std::abort();
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(header[i])) != spelled[i]) std::abort();
    }
    if (tp->traceId == std::string(32, '0') || tp->parentId == std::string(16, '0')) std::abort();
  }

  zub::WithTraceFlagFunc([](const net::Request&) { return 1; });
  net::Request r;
  r.Header().Set("Traceparent", header);
  zub::TraceHandle h = zub::ApiOnEnter(r, "/fuzz");
  if (!h || h->TraceId.size() != 32 || h->SpanId.size() != 16) std::abort();
  if (tp && (h->TraceId != tp->traceId || h->ParentSpanId != tp->parentId || h->Flags != tp->flags))
    std::abort();
  if (!tp && (!h->ParentSpanId.empty() || h->Flags != 1)) std::abort();
  return 0;
}
