// Cookies of a request: the Cookie header's name=value pairs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace net {

// One cookie of a request's Cookie header.
struct Cookie {
  std::string name;
  std::string value;
  bool quoted = false;  // the value was sent in double quotes
};

// Parses the value of one Cookie header ("a=1; b=2"); malformed pairs are
// skipped. Optionally only the cookies with the name `filter`.
std::vector<Cookie> ParseCookies(std::string_view header, std::string_view filter = {});

}  // namespace net
