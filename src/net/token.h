// The token grammar of HTTP header values (RFC 9110): token characters,
// tokens, quoted strings, and the white space around fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace net {

// The white space trimmed around header fields, cookies and parameters.
inline constexpr std::string_view kHttpSpace = " \t\r\n";

bool IsTokenChar(unsigned char c);

// Takes the token at the start of s off it ("" when s starts otherwise).
std::string_view ConsumeToken(std::string_view& s);

// Takes a token or a quoted string (unescaped) off the start of s; nullopt
// when neither is there.
std::optional<std::string> ConsumeValue(std::string_view& s);

}  // namespace net
