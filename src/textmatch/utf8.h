// UTF-8 decoding for the matcher: one code point at a time, anything that is
// not a well-formed sequence (stray continuation, overlong form, surrogate,
// beyond U+10FFFF, truncated) reads as U+FFFD one byte long.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace textmatch::detail {

// The value every malformed or truncated sequence decodes to; callers then advance by one byte.
inline constexpr char32_t replacement = 0xFFFD;

struct Decoded {
  char32_t cp;
  unsigned len;
};

// Reads at least p[0], so n must be at least 1. For example, the bytes C3 A9 give (0x03 << 6) |
// 0x29 = U+00E9 with length 2. Lead bytes C0, C1 and F5 to FF reach no branch and fall through to
// the replacement.
inline Decoded Decode(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // Bounds-checked, so a sequence cut off by the end of the input becomes U+FFFD rather than a
  // read past n.
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {char32_t(b0 & 0x1F) << 6 | (p[1] & 0x3F), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      const char32_t c = char32_t(b0 & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
      // Rejects overlong three-byte forms and the surrogate range.
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {c, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      const char32_t c = char32_t(b0 & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 |
                         char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
      // A lead byte of F4 can still give values above U+10FFFF, so the range is checked here.
      if (c >= 0x10000 && c <= 0x10FFFF) return {c, 4};
    }
  }
  return {replacement, 1};
}

// Its thresholds match Append's branches, so it gives the byte count Append would write.
inline std::size_t EncodedLength(char32_t c) noexcept {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

inline void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace textmatch::detail
