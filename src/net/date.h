// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace net {

using Time = std::chrono::system_clock::time_point;

std::string FormatHTTPDate(Time t);
// Also accepts the RFC 850 and asctime forms; nullopt when the text is none
// of the three.
std::optional<Time> ParseHTTPDate(std::string_view s);

}  // namespace net
