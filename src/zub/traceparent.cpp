#include "zub/traceparent.h"

namespace zub {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-cases the hex digits of `in` into `out`; false on a non-hex digit or
// when all of them are zero.
bool lowerHexId(std::string_view in, std::string& out) {
  out.clear();
  bool nonZero = false;
  for (const char c : in) {
    const int v = hexValue(c);
    if (v < 0) return false;
    nonZero |= v != 0;
    out += hexDigits[v];
  }
  return nonZero;
}

}  // namespace

std::optional<TraceParent> ParseTraceparent(std::string_view h) {
  // 00-<32 hex>-<16 hex>-<2 hex>
  if (h.size() != 55 || h.substr(0, 3) != "00-" || h[35] != '-' || h[52] != '-') return std::nullopt;
  TraceParent tp;
  if (!lowerHexId(h.substr(3, 32), tp.traceId) || !lowerHexId(h.substr(36, 16), tp.parentId))
    return std::nullopt;
  const int hi = hexValue(h[53]), lo = hexValue(h[54]);
  if (hi < 0 || lo < 0) return std::nullopt;
  tp.flags = static_cast<std::uint8_t>(hi << 4 | lo);
  return tp;
}

}  // namespace zub
