/*
 * Decodes one UTF-8 character at a time through ICU, and builds validation and a Unicode
 * white-space test on it.
 */
#include "sys/utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace sys {

Rune DecodeRune(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto c0 = p[at];
  if (c0 < 0x80) return {c0, 1};
  // ICU works on 32-bit offsets; a window of four bytes holds any character.
  const std::size_t window = s.size() - at < 4 ? s.size() - at : 4;
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(p + at, i, static_cast<std::int32_t>(window), c);
  // U8_NEXT gives a negative code point for ill-formed bytes; the default Rune (U+FFFD, length 0)
  // reports them.
  if (c < 0) return {};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i)};
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    // Stops at the first invalid character; an empty string is valid.
    if (r.length == 0) return false;
    i += r.length;
  }
  return true;
}

bool IsSpace(char32_t code) {
  return u_isUWhiteSpace(static_cast<UChar32>(code));
}

}  // namespace sys
