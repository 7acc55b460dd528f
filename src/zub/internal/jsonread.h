// JSON input of the framework, read with a SAX parser over the bytes in
// memory: a whole document as a dynamic value, or the members of a request
// body object with the raw text of every non-string member.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dyn/value.h"

namespace zub::internal {

// Parses one JSON text. Objects become maps, arrays lists, integers that fit
// int64 become int64, other numbers float64. Malformed input, invalid UTF-8
// in strings, nesting deeper than 1000 levels and content after the value
// throw a dyn::Error with the parser's text.
dyn::Value ParseJSON(std::string_view text);

// Reads the first JSON value of a request body (what follows it is not read)
// and reports each member of the object through `member`:
//   string                      -> {text}
//   null                        -> {""}
//   array of strings and nulls  -> its elements, nulls as ""
//   anything else               -> {the value's JSON text exactly as written}
// An empty (or blank) body and a JSON null report nothing. Returns the
// decoder's error text for malformed input or a value that is not an object,
// an empty text on success.
using MemberFunc = std::function<void(std::string name, std::vector<std::string> values)>;
std::string ReadArgsObject(std::string_view body, const MemberFunc& member);

}  // namespace zub::internal
