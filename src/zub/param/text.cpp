/*
 * UTF-8 text helpers built on ICU. Code points are decoded with U8_NEXT/U8_PREV, tested for
 * Unicode white space and case-mapped one at a time, while ill-formed bytes are copied unchanged.
 * segment splits help text into paragraphs on blank lines, and Key trims and then lower-cases
 * names.
 */
#include "zub/param/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "zub/param/types.h"

namespace zub::param::detail {
namespace {

// ASCII white space, U+0085 and U+00A0 are listed explicitly. Above 0xFF, ICU's space, line and
// paragraph separator categories decide. Negative (invalid) values are never space.
bool isSpace(UChar32 c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      return c > 0xFF && (u_charType(c) == U_SPACE_SEPARATOR || u_charType(c) == U_LINE_SEPARATOR ||
                          u_charType(c) == U_PARAGRAPH_SEPARATOR);
  }
}

// Decodes the code point at s[i], advancing i; a negative result stands for
// an invalid byte, which is skipped alone.
UChar32 next(std::string_view s, std::int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
  return c;
}

void append(std::string& out, UChar32 c) {
  std::uint8_t buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

template <class Map>
std::string mapCodePoints(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(s.size()); i < n;) {
    const std::int32_t start = i;
    const UChar32 c = next(s, i);
    // Copies exactly the bytes U8_NEXT consumed for the invalid sequence.
    if (c < 0) {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      append(out, map(c));
    }
  }
  return out;
}

std::string_view trimLeftSpace(std::string_view s) {
  std::int32_t i = 0;
  while (i < static_cast<std::int32_t>(s.size())) {
    std::int32_t j = i;
    // j is a scratch copy, so i only moves past white space. An invalid byte stops the trimming.
    if (!isSpace(next(s, j))) break;
    i = j;
  }
  return s.substr(static_cast<std::size_t>(i));
}

std::string_view trimRightSpace(std::string_view s) {
  std::int32_t end = static_cast<std::int32_t>(s.size());
  while (end > 0) {
    std::int32_t start = end;
    UChar32 c;
    // U8_PREV moves start back to the first byte of the preceding code point.
    U8_PREV(reinterpret_cast<const std::uint8_t*>(s.data()), 0, start, c);
    if (!isSpace(c)) break;
    end = start;
  }
  return s.substr(0, static_cast<std::size_t>(end));
}

bool isBlank(std::string_view line) {
  return trimLeftSpace(line).empty();
}

std::string_view indentation(std::string_view line) {
  // Only spaces, tabs and form feeds count as indentation.
  return line.substr(0, line.find_first_not_of(" \t\f"));
}

void endParagraph(std::vector<std::string_view>& lines, std::vector<std::string>& out) {
  if (lines.empty()) return;
  const std::string_view indent = indentation(lines.front());
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The first line's indent is removed from a later line only if that line begins with it
    // exactly. "  a" then "    b" gives "a\n  b", while " c" would stay " c".
    if (line.starts_with(indent)) line.remove_prefix(indent.size());
    if (i > 0) text += '\n';
    text += line;
  }
  out.push_back(std::move(text));
  lines.clear();
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  return trimRightSpace(trimLeftSpace(s));
}

std::string toLower(std::string_view s) {
  return mapCodePoints(s, [](UChar32 c) { return u_tolower(c); });
}

std::string foldCase(std::string_view s) {
  return mapCodePoints(s, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

std::vector<std::string> segment(std::string_view text) {
  std::string flat;
  flat.reserve(text.size());
  for (char c : text) {
    // Removing every '\r' turns CRLF into LF.
    if (c != '\r') flat += c;
  }
  std::vector<std::string> out;
  std::vector<std::string_view> paragraph;
  std::string_view rest = flat;
  while (true) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    // Consecutive blank lines add no empty paragraphs, because endParagraph ignores an empty list.
    if (isBlank(line)) {
      endParagraph(paragraph, out);
    } else {
      // These views point into `flat`, which outlives them; endParagraph copies them into owned
      // strings.
      paragraph.push_back(trimRightSpace(line));
    }
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  // Flushes the last paragraph. Empty text gives zero paragraphs.
  endParagraph(paragraph, out);
  return out;
}

}  // namespace zub::param::detail

namespace zub::param {

std::string Key(std::string_view name) {
  // Trims before lower-casing.
  return detail::toLower(detail::trimSpace(name));
}

}  // namespace zub::param
