// Text helpers of the unit: Unicode white space, case mapping and the
// paragraph splitting of help texts. Invalid UTF-8 bytes pass through as they
// are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zub::param::detail {

std::string_view trimSpace(std::string_view s);
// Simple (one code point to one code point) lower-case mapping.
std::string toLower(std::string_view s);
// Simple case folding, for comparisons that ignore letter case.
std::string foldCase(std::string_view s);
// Paragraphs of a help text: blank lines separate them, trailing white space
// of each line and the first line's leading indentation are removed.
std::vector<std::string> segment(std::string_view text);

}  // namespace zub::param::detail
