// URL pieces: percent-encoding, query strings and lexical path cleaning.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/path.h"

namespace net {

// Query or form values: names to ordered lists of texts. Iteration is in
// ascending byte order of names.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // First value of the name, "" when absent.
  std::string Get(std::string_view name) const;
  // All values of the name (empty list when absent).
  const std::vector<std::string>& List(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool Empty() const { return map_.empty(); }
  std::size_t Size() const { return map_.size(); }
  // "a=1&b=2" with names in ascending order, each value query-escaped.
  std::string Encode() const;

  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  Map::iterator begin() { return map_.begin(); }
  Map::iterator end() { return map_.end(); }

 private:
  Map map_;
};

// Decodes %XX escapes; '+' stays '+'. nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Decodes %XX escapes and '+' as a space. nullopt on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Encodes for one path segment (also '/' is escaped).
std::string PathEscape(std::string_view s);
// Encodes for a query component (' ' becomes '+').
std::string QueryEscape(std::string_view s);
// Encodes a whole path: '/' and the characters allowed in a path stay.
std::string EscapePath(std::string_view path);

// Parses "a=1&b=2&a=3" into values. Pairs are separated by '&'; a pair
// without '=' has the empty value. Malformed pairs (a ';' in the pair, a bad
// escape in name or value) are dropped, and the first such problem is stored
// in *firstError when given ("invalid semicolon separator in query",
// `invalid URL escape "%zz"`), left empty otherwise.
Values ParseQuery(std::string_view raw, std::string* firstError = nullptr);

// Lexical path cleaning (see sys/path.h).
using sys::CleanPath;

// The router's and file server's form: CleanPath of a path made rooted
// ("" -> "/"), keeping a trailing slash that the input had.
std::string CleanURLPath(std::string_view path);

}  // namespace net
