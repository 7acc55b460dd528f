/*
 * Escapes the five HTML-special characters into character references, and replaces CR and LF in
 * header values with spaces; HeaderSafe copies the value and scrubs the copy in place.
 */
#include "sys/text.h"

namespace sys {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string HeaderSafe(std::string_view value) {
  std::string out(value);
  ScrubHeaderValue(out.data(), out.size());
  return out;
}

// Bounded by n rather than a NUL, and the length never changes.
void ScrubHeaderValue(char* value, std::size_t n) {
  for (char* c = value; c != value + n; ++c) {
    if (*c == '\r' || *c == '\n') *c = ' ';
  }
}

}  // namespace sys
