// Lexical path helpers of the build engine: no file-system access.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vornake::builder::detail {

// The shortest lexically equivalent path: repeated "/" folded, "." elements
// dropped, ".." removing the element before it (at the root it is dropped),
// no trailing "/". "" gives ".".
std::string cleanPath(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> parts);

// The directory part of a cleaned path: "." for a bare name, "/" for the root.
std::string dirName(std::string_view path);

// Local time as twelve digits: year, month, day, hour, minute.
std::string minuteStamp(std::time_t t);

}  // namespace vornake::builder::detail
