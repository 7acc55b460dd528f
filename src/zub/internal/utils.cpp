/*
 * Small helpers for the framework's text handling: escaping message templates, one-line
 * diagnostics on standard error, Base64, and integer conversion of decoded JSON values.
 */
#include "zub/internal/utils.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "dyn/format.h"
#include "zub/param/types.h"

namespace zub::internal {

std::string Key(std::string_view name) {
  return param::Key(name);
}

std::string Literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // Each '%' is doubled so that formatting the result gives back the input: "50%" becomes
    // "50%%".
    if (c == '%') out += '%';
  }
  return out;
}

void ReportLine(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 2);
  line.append(prefix).append(" ").append(text).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string Base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  // One or two leftover bytes are padded with zero bits and then '=': "Ma" gives "TWE=" and "M"
  // gives "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += rest == 2 ? alphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::int64_t Num(const dyn::Value& v, dyn::Error* err) {
  if (const auto* i = v.If<dyn::Int>()) return i->value;
  if (const auto* u = v.If<dyn::Uint>()) return static_cast<std::int64_t>(u->value);
  if (const auto* d = v.If<double>()) {
    // Out-of-range and NaN values have no integer; they are clamped (NaN to 0)
    // instead of invoking undefined behaviour.
    if (std::isnan(*d)) return 0;
    // As a double, 9223372036854775807.0 rounds to 2^63, one past the largest int64, so every
    // double that reaches the cast is in range; 2.9 gives 2 and -2.9 gives -2.
    if (*d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (*d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*d);
  }
  if (err) *err = dyn::Error(dyn::Sprintf("Num: cannot cast '%T' into '%T'", v, 0));
  return 0;
}

}  // namespace zub::internal
