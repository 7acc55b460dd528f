// Shared by the %q verb and the JSON writer: the two-character escapes both
// use for quotes, backslashes and the common control characters.
#pragma once

namespace dyn::detail {

// "\\\"" for '"', "\\n" for a line feed …; nullptr for any other byte.
inline const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

}  // namespace dyn::detail
