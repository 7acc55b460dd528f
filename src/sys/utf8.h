// UTF-8 decoding: strict (no overlong forms, surrogates or code points past
// U+10FFFF), as every reader of outside text in this service needs it.
#pragma once

#include <cstddef>
#include <string_view>

namespace sys {

// One decoded character: its code point and its length in bytes. A length of
// 0 means the bytes at that place are not valid UTF-8 (code point U+FFFD).
struct Rune {
  char32_t code = 0xFFFD;
  std::size_t length = 0;
};

// The character that starts at s[at]; `at` must be inside s.
Rune DecodeRune(std::string_view s, std::size_t at);

bool ValidUTF8(std::string_view s);

// Whether the character is Unicode white space (ASCII blanks and \t..\r,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool IsSpace(char32_t code);

}  // namespace sys
