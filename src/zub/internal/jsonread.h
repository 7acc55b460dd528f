// JSON input of the framework, read with a SAX parser over the bytes in
// memory: a whole document as a dynamic value, or the members of a request
// body object with the raw text of every non-string member. A body of
// arguments is followed while it arrives (ArgsScanner), so that one over the
// limits below is refused before it is read whole or decoded at all.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dyn/value.h"

namespace zub::internal {

// Limits of a body of JSON arguments. Decoded, a value costs a few dozen
// bytes whatever its size in the body ("1," is two bytes), so the counts,
// not only the body's bytes, bound the memory a request can take.
inline constexpr std::size_t maxArgsDepth = 64;         // nested objects and arrays
inline constexpr std::size_t maxArgsMembers = 10'000;   // members of one object
inline constexpr std::size_t maxArgsElements = 10'000;  // elements of one array
inline constexpr std::size_t maxArgsValues = 100'000;   // values in the whole body

// Follows a body of JSON arguments as its bytes arrive: tells where its
// first value ends (what follows it is never read) and whether the value
// goes past the limits above, as soon as the bytes show it. It looks at
// structure alone (strings, brackets, commas); whether the text is valid
// JSON is left to ReadArgsObject.
class ArgsScanner {
 public:
  enum class Verdict { More, Complete, OverLimit };
  // Scans more bytes. After Complete or OverLimit, feed nothing more.
  Verdict Feed(std::string_view bytes);
  // Which limit the value went past; empty before OverLimit.
  const std::string& Refusal() const { return refusal_; }

 private:
  struct Open {
    std::size_t items = 0;
    bool object = false;
  };
  Verdict step(char c);
  Verdict item();
  Verdict open(bool object);
  Verdict overLimit(std::string text);

  enum class State { Start, Scalar, String, Between };
  State state_ = State::Start;
  std::vector<Open> open_;
  std::size_t values_ = 0;
  bool expectItem_ = true;  // the next token begins a value or a member
  bool escaped_ = false;
  bool topString_ = false;
  std::string refusal_;
};

// Parses one JSON text. Objects become maps, arrays lists, integers that fit
// int64 become int64, other numbers float64. Malformed input, invalid UTF-8
// in strings, nesting deeper than 1000 levels and content after the value
// throw a dyn::Error with the parser's text.
dyn::Value ParseJSON(std::string_view text);

// Reads the first JSON value of a request body (what follows it is not read)
// and reports each member of the object through `member` (nesting deeper
// than maxArgsDepth is refused as malformed input is; the other limits are
// ArgsScanner's):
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
