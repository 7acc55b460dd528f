// Small text transforms for HTML pages and HTTP headers.
#pragma once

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

// Without the spaces and tabs around it: HTTP's optional white space in
// header lists.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace sys
