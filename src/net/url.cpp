/*
 * Percent-encodes and decodes URL pieces and parses query strings into Values, a sorted map from
 * names to value lists. PathEscape, QueryEscape and EscapePath all run escape with a Mode that
 * decides which reserved characters shouldEscape lets through. The two unescape entry points
 * differ only in whether '+' means a space. ParseQuery splits on '&', decodes each name and value
 * with QueryUnescape, and uses badEscape to quote the offending escape in its error.
 */
#include "net/url.h"

#include <cstdint>

namespace net {
namespace {

// List returns a reference, so absent names need an empty vector that outlives the call.
const std::vector<std::string> kNoValues;

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters: "%4" at the end fails, while "%41" gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The text of a malformed escape starting at s[i] ("%zz", or the short rest).
std::string badEscape(std::string_view s) {
  // Returns at most three characters, e.g. "x%zz" gives "%zz" and "ab%4" gives "%4". Returns ""
  // when every escape is well formed.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
      return std::string(s.substr(i, 3));
    }
    i += 2;
  }
  return {};
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

enum class Mode { segment, path, query };

// Unreserved characters never need escaping, and characters outside the listed reserved set always
// do. Among the reserved ones, path mode escapes only '?', segment mode escapes '/', ';', ',' and
// '?', and query mode escapes them all.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isUnreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      if (mode == Mode::path) return c == '?';
      if (mode == Mode::segment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // E.g. "a b/c" becomes "a+b%2Fc" in query mode and "a%20b%2Fc" as a segment; hex digits are
    // upper case.
    if (c == ' ' && mode == Mode::query) {
      out.push_back('+');
    } else if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string Values::Get(std::string_view name) const {
  auto it = map_.find(name);
  // Also returns "" when the name is present with an empty list.
  return it == map_.end() || it->second.empty() ? std::string() : it->second.front();
}

const std::vector<std::string>& Values::List(std::string_view name) const {
  auto it = map_.find(name);
  return it == map_.end() ? kNoValues : it->second;
}

bool Values::Has(std::string_view name) const {
  return map_.find(name) != map_.end();
}

// Replaces every earlier value of the name with this one.
void Values::Set(std::string_view name, std::string value) {
  auto& list = map_[std::string(name)];
  list.clear();
  list.push_back(std::move(value));
}

void Values::Add(std::string_view name, std::string value) {
  auto it = map_.find(name);
  if (it == map_.end()) it = map_.emplace(std::string(name), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

void Values::Del(std::string_view name) {
  auto it = map_.find(name);
  if (it != map_.end()) map_.erase(it);
}

// Each value becomes its own pair, so {a: [1, 3]} encodes as "a=1&a=3". Pairs of one name keep
// their insertion order.
std::string Values::Encode() const {
  std::string out;
  for (const auto& [name, list] : map_) {
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(name);
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::optional<std::string> PathUnescape(std::string_view s) {
  return unescape(s, false);
}
std::optional<std::string> QueryUnescape(std::string_view s) {
  return unescape(s, true);
}
std::string PathEscape(std::string_view s) {
  return escape(s, Mode::segment);
}
std::string QueryEscape(std::string_view s) {
  return escape(s, Mode::query);
}
std::string EscapePath(std::string_view path) {
  return escape(path, Mode::path);
}

Values ParseQuery(std::string_view raw, std::string* firstError) {
  Values values;
  auto fail = [&](std::string text) {
    if (firstError && firstError->empty()) *firstError = std::move(text);
  };
  // Cleared up front so that fail stores only the first problem of this call.
  if (firstError) firstError->clear();
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair holding ';' is dropped whole, so "a=1;b=2" adds neither a nor b.
    if (pair.find(';') != std::string_view::npos) {
      fail("invalid semicolon separator in query");
      continue;
    }
    // Empty pairs, as in "a=1&&b=2", are skipped without an error.
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto n = QueryUnescape(name);
    if (!n) {
      fail("invalid URL escape \"" + badEscape(name) + "\"");
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      fail("invalid URL escape \"" + badEscape(value) + "\"");
      continue;
    }
    // A pair is added only when both its name and value decode; "d" alone adds d with the value
    // "".
    values.Add(*n, std::move(*v));
  }
  return values;
}

std::string CleanURLPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string out = CleanPath(rooted);
  // Keeps the input's trailing slash unless the cleaned result is the root itself.
  if (rooted.back() == '/' && out != "/") out.push_back('/');
  return out;
}

}  // namespace net
