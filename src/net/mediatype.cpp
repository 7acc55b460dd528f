/*
 * Splits a header value such as "form-data; name=x" at its first ';', checks and lower-cases the
 * media type before it, and, when a map is passed, parses each "; key=value" after it into that
 * map. The type must be one token or two tokens joined by '/'. Parameter names are lower-cased,
 * and a name ending in '*' is decoded and stored without the '*'. Any malformed step yields
 * nullopt, and the map may then hold the parameters read before that step.
 */
#include "net/mediatype.h"

#include "net/token.h"
#include "net/url.h"
#include "sys/text.h"

namespace net {
namespace {

// name*=charset'lang'percent-encoded (only UTF-8 and US-ASCII are decoded).
std::optional<std::string> decodeExtendedValue(std::string_view v) {
  std::size_t q1 = v.find('\'');
  // Without both quotes the value is rejected, and ParseMediaType then drops that parameter
  // without failing.
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = sys::AsciiLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  // The language between the two quotes is ignored; only the text after the second quote is
  // unescaped.
  return PathUnescape(v.substr(q2 + 1));
}

}  // namespace

std::optional<std::string> ParseMediaType(std::string_view v,
                                          std::map<std::string, std::string, std::less<>>* params) {
  std::size_t semi = v.find(';');
  std::string mediaType = sys::AsciiLower(sys::Trim(v.substr(0, semi), kHttpSpace));
  if (mediaType.empty()) return std::nullopt;
  {
    std::string_view t = mediaType;
    std::string_view major = ConsumeToken(t);
    if (major.empty()) return std::nullopt;
    if (!t.empty()) {
      if (t.front() != '/') return std::nullopt;
      t.remove_prefix(1);
      if (ConsumeToken(t).empty() || !t.empty()) return std::nullopt;
    }
  }
  // Without a map the parameters are never read, so malformed ones after the type still give a
  // result.
  if (!params) return mediaType;
  params->clear();
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (true) {
    rest = sys::Trim(rest, kHttpSpace);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    rest = sys::Trim(rest, kHttpSpace);
    if (rest.empty()) break;  // a trailing ';' is tolerated
    std::string key = sys::AsciiLower(ConsumeToken(rest));
    if (key.empty()) return std::nullopt;
    rest = sys::Trim(rest, kHttpSpace);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    rest = sys::Trim(rest, kHttpSpace);
    auto value = ConsumeValue(rest);
    if (!value) return std::nullopt;
    if (key.back() == '*') {
      key.pop_back();
      if (auto decoded = decodeExtendedValue(*value)) (*params)[key] = std::move(*decoded);
      continue;
    }
    if (params->count(key)) return std::nullopt;  // a duplicate parameter
    (*params)[key] = std::move(*value);
  }
  return mediaType;
}

}  // namespace net
