// Small text transforms for HTML pages and HTTP headers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace sys {

// <, >, &, " and ' as character references, so text reads as text in HTML
// content and in quoted attribute values.
std::string HtmlEscape(std::string_view s);

// A header value cannot hold line breaks: they would end the header (and let
// the rest inject headers of its own). CR and LF become spaces.
std::string HeaderSafe(std::string_view value);
// The same in place, for a value already copied into an answer's head.
void ScrubHeaderValue(char* value, std::size_t n);

// ASCII letters compared without regard to case, as header tokens, schemes
// and the like are (whatever the locale); other bytes must be equal.
inline bool EqualFold(std::string_view a, std::string_view b) {
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](unsigned char x, unsigned char y) { return lower(x) == lower(y); });
}

// s with its ASCII letters lower-cased (whatever the locale); other bytes
// are kept as they are.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// Without the characters of `set` around it.
inline std::string_view Trim(std::string_view s, std::string_view set) {
  const auto first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

// Without the spaces and tabs around it: HTTP's optional white space in
// header lists.
inline std::string_view TrimBlanks(std::string_view s) {
  return Trim(s, " \t");
}

// Without the ASCII white space around it (space, tab, LF, VT, FF, CR).
inline std::string_view TrimSpace(std::string_view s) {
  return Trim(s, " \t\n\v\f\r");
}

}  // namespace sys
