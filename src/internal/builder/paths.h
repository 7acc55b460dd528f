// Lexical path helpers of the build engine: no file-system access.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vornake::builder::detail {

// The non-empty parts joined with "/" and cleaned; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> parts);

// The directory part of a cleaned path: "." for a bare name, "/" for the root.
std::string dirName(std::string_view path);

// Local time as twelve digits: year, month, day, hour, minute.
std::string minuteStamp(std::time_t t);

}  // namespace vornake::builder::detail
