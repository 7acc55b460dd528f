/*
 * Splits a Cookie header at each ';' into trimmed name=value parts and keeps those whose name is
 * made of token characters (or /[]?=@:) and whose value, once one pair of surrounding double
 * quotes is removed, holds only printable bytes other than '"', ';' and '\'.
 */
#include "net/cookie.h"

#include <algorithm>

#include "net/token.h"
#include "sys/text.h"

namespace net {
namespace {

bool validCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace

std::vector<Cookie> ParseCookies(std::string_view header, std::string_view filter) {
  std::vector<Cookie> out;
  std::string_view rest = sys::Trim(header, kHttpSpace);
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    std::string_view part = sys::Trim(rest.substr(0, semi), kHttpSpace);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string_view name = sys::Trim(part.substr(0, eq), kHttpSpace);
    // A part without '=' gives an empty value, so "a" yields the cookie a with the value "".
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return IsTokenChar(static_cast<unsigned char>(c)) || c == '/' || c == '[' || c == ']' || c == '?' ||
                 c == '=' || c == '@' || c == ':';
        })) {
      continue;
    }
    if (!filter.empty() && filter != name) continue;
    bool quoted = false;
    // Example: b="x1" gives the value x1 with quoted true; a lone quote stays in the value and
    // fails the byte check below.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
      quoted = true;
    }
    if (!std::all_of(value.begin(), value.end(),
                     [](char c) { return validCookieValueByte(static_cast<unsigned char>(c)); })) {
      continue;
    }
    out.push_back(Cookie{std::string(name), std::string(value), quoted});
  }
  return out;
}

}  // namespace net
