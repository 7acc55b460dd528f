/*
 * Reads JSON request bodies in three ways. ArgsScanner takes bytes one at a time, across any
 * number of Feed calls, and counts values, members, elements and nesting so an oversize body is
 * refused before parsing. ParseJSON builds a whole dyn::Value through ValueBuilder and throws
 * dyn::Error on bad input, deep nesting or trailing content. ReadArgsObject walks a top-level
 * object with MemberReader, hands each member to the callback as text, and returns an error text
 * that is empty on success.
 */
#include "zub/internal/jsonread.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>

#include "dyn/format.h"

namespace zub::internal {

namespace {

// Invalid UTF-8 is an error. Parsing stops after the root value instead of failing on what
// follows, so ParseJSON checks the remainder itself while ReadArgsObject ignores it.
constexpr unsigned parseFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag;
// A handler that returns false aborts rapidjson with a termination error, so both parsers check
// their own too-deep flag before the parse result to report the nesting instead.
constexpr int maxDepth = 1000;
constexpr std::string_view tooDeep = "json: nesting too deep";

std::string parseErrorText(const rapidjson::ParseResult& r) {
  return dyn::Sprintf("json: %s (offset %d)", rapidjson::GetParseError_En(r.Code()),
                      static_cast<std::uint64_t>(r.Offset()));
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return isBlank(c); });
}

// A byte that may continue a number, true, false or null.
bool continuesScalar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-';
}

// Builds a dyn::Value from SAX events with an explicit stack of open
// containers.
class ValueBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ValueBuilder> {
 public:
  bool Null() { return put(dyn::Value()); }
  bool Bool(bool b) { return put(dyn::Value(b)); }
  bool Int(int i) { return put(dyn::Value::OfInt64(i)); }
  bool Uint(unsigned u) { return put(dyn::Value::OfInt64(u)); }
  bool Int64(std::int64_t i) { return put(dyn::Value::OfInt64(i)); }
  bool Uint64(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return put(dyn::Value::OfInt64(static_cast<std::int64_t>(u)));
    return put(dyn::Value(u));
  }
  bool Double(double d) { return put(dyn::Value(d)); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return put(dyn::Value(std::string(s, n))); }
  // Keys arrive only inside an object, so open_ is not empty here. The name waits in the innermost
  // slot until put inserts the member's value under it.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    open_.back().key.assign(s, n);
    return true;
  }
  bool StartObject() { return push(dyn::Map{}); }
  bool EndObject(rapidjson::SizeType) { return pop(); }
  bool StartArray() { return push(dyn::List{}); }
  bool EndArray(rapidjson::SizeType) { return pop(); }

  bool tooDeep() const { return tooDeep_; }
  dyn::Value& result() { return result_; }

 private:
  struct Open {
    dyn::Value value;
    std::string key;
  };

  // With no container open, the value is the whole document. A repeated key replaces the earlier
  // value, so {"a":1,"a":2} gives a = 2.
  bool put(dyn::Value v) {
    if (open_.empty()) {
      result_ = std::move(v);
    } else if (open_.back().value.Is<dyn::Map>()) {
      open_.back().value.As<dyn::Map>().insert_or_assign(std::move(open_.back().key), std::move(v));
    } else {
      open_.back().value.As<dyn::List>().push_back(std::move(v));
    }
    return true;
  }
  bool push(dyn::Value container) {
    if (open_.size() >= maxDepth) {
      tooDeep_ = true;
      return false;
    }
    open_.push_back(Open{std::move(container), {}});
    return true;
  }
  bool pop() {
    dyn::Value v = std::move(open_.back().value);
    open_.pop_back();
    return put(std::move(v));
  }

  std::vector<Open> open_;
  dyn::Value result_;
  bool tooDeep_ = false;
};

// Collects the members of a top-level object. The raw text of a member runs
// from just after its key to the stream position where its value ended.
class MemberReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MemberReader> {
 public:
  MemberReader(std::string_view body, const rapidjson::MemoryStream& in, const MemberFunc& member)
      : body_(body), in_(in), member_(member) {}

  bool Default() { return scalar(); }
  // A top-level null returns true with nothing recorded, so a body of just null reads as no
  // arguments. A null member, or a null inside a member array, is passed as an empty string.
  bool Null() {
    if (depth_ == 0) return true;
    if (depth_ == 2 && inArray_) return element(std::string());
    if (depth_ == 1) return emitOne(std::string());
    return scalar();
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 2 && inArray_) return element(std::string(s, n));
    if (depth_ == 1) return emitOne(std::string(s, n));
    return scalar();
  }
  // Only member names are kept. keyEnd_ is the stream position just after the name's closing
  // quote, which is where rawText starts cutting.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 1) {
      key_.assign(s, n);
      keyEnd_ = in_.Tell();
    }
    return true;
  }
  bool StartObject() {
    if (depth_ == 0) sawObject_ = true;
    return enter(false);
  }
  bool EndObject(rapidjson::SizeType) { return leave(); }
  bool StartArray() {
    if (depth_ == 0) {
      notObject_ = "array";
      return false;
    }
    return enter(depth_ == 1);
  }
  bool EndArray(rapidjson::SizeType) {
    // An array whose elements are all strings or nulls is passed as a list, e.g. "tags":["a",null]
    // gives {"a",""}. Any other array reaches leave, which emits its raw text, such as [1,2].
    if (depth_ == 2 && inArray_ && allText_) {
      --depth_;
      inArray_ = false;
      return emit(std::move(elements_));
    }
    return leave();
  }

  std::string_view notObject() const { return notObject_; }
  bool tooDeep() const { return tooDeep_; }
  bool sawObject() const { return sawObject_; }

 private:
  // Numbers, booleans and nested values: at the top level they are not an
  // object; as a member they are taken as raw text; inside an array of a
  // member they make it a raw-text array.
  bool scalar() {
    if (depth_ == 0) {
      notObject_ = "scalar";
      return false;
    }
    // A member number or literal is passed as its source text, e.g. "n": 42 gives "42". Values
    // nested deeper travel inside their container's raw text.
    if (depth_ == 1) return emitOne(rawText());
    if (depth_ == 2 && inArray_) allText_ = false;
    return true;
  }
  bool element(std::string text) {
    if (allText_) elements_.push_back(std::move(text));
    return true;
  }
  bool enter(bool memberArray) {
    if (depth_ >= static_cast<int>(maxArgsDepth)) {
      tooDeep_ = true;
      return false;
    }
    if (depth_ == 2 && inArray_) allText_ = false;
    ++depth_;
    if (memberArray) {
      inArray_ = true;
      allText_ = true;
      elements_.clear();
    }
    return true;
  }
  // Returning to depth 1 completes a member's object or mixed array, which is emitted as raw text.
  // Returning to 0 ends the top object without a callback.
  bool leave() {
    --depth_;
    if (depth_ == 1) {
      inArray_ = false;
      return emitOne(rawText());
    }
    return true;
  }
  std::string rawText() const {
    // The slice runs from after the key to where the value ended, with the leading blanks and
    // colon dropped; e.g. ' : {"x":1}' becomes '{"x":1}'.
    std::string_view raw = body_.substr(keyEnd_, in_.Tell() - keyEnd_);
    const auto start = raw.find_first_not_of(" \t\r\n:");
    return std::string(raw.substr(start == std::string_view::npos ? raw.size() : start));
  }
  // The text is moved, where a braced list would copy it: a member may be
  // most of the body.
  bool emitOne(std::string text) {
    std::vector<std::string> values;
    values.push_back(std::move(text));
    return emit(std::move(values));
  }
  bool emit(std::vector<std::string> values) {
    member_(std::move(key_), std::move(values));
    key_.clear();
    return true;
  }

  std::string_view body_;
  const rapidjson::MemoryStream& in_;
  const MemberFunc& member_;
  std::string key_;
  std::size_t keyEnd_ = 0;
  int depth_ = 0;
  bool inArray_ = false;
  bool allText_ = true;
  std::vector<std::string> elements_;
  const char* notObject_ = "";
  bool tooDeep_ = false;
  bool sawObject_ = false;
};

}  // namespace

// State persists between calls, so a body can be fed in chunks. Bytes after the first verdict
// other than More are not examined.
ArgsScanner::Verdict ArgsScanner::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (const Verdict v = step(c); v != Verdict::More) return v;
  }
  return Verdict::More;
}

ArgsScanner::Verdict ArgsScanner::step(char c) {
  switch (state_) {
    case State::Start:
      if (isBlank(c)) return Verdict::More;
      values_ = 1;
      if (c == '{' || c == '[') return open(c == '{');
      topString_ = c == '"';
      state_ = topString_ ? State::String : State::Scalar;
      return Verdict::More;
    case State::Scalar:
      // A top-level number or literal completes only on the byte after it, so a body that ends
      // with its last digit stays at More.
      return continuesScalar(c) ? Verdict::More : Verdict::Complete;
    case State::String:
      // The escape flag keeps an escaped quote from ending the string. A top-level string
      // completes at its closing quote; any other string returns to Between.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        if (topString_) return Verdict::Complete;
        state_ = State::Between;
      }
      return Verdict::More;
    case State::Between:
      break;
  }
  if (isBlank(c) || c == ':') return Verdict::More;
  if (c == ',') {
    expectItem_ = true;
    return Verdict::More;
  }
  if (c == '}' || c == ']') {
    open_.pop_back();
    expectItem_ = false;
    return open_.empty() ? Verdict::Complete : Verdict::More;
  }
  // A key, a value or an element begins: it counts when it is a new item of
  // its container (a member's value after its key is not).
  if (expectItem_) {
    if (const Verdict v = item(); v != Verdict::More) return v;
  }
  if (c == '{' || c == '[') return open(c == '{');
  if (c == '"') state_ = State::String;
  return Verdict::More;
}

// Each item adds one to values_ and one to its container's count. For {"a":1,"b":[2,3]}, values_
// reaches 5 (the root, a, b, 2 and 3), because a member's value after its colon adds nothing.
ArgsScanner::Verdict ArgsScanner::item() {
  expectItem_ = false;
  if (++values_ > maxArgsValues)
    return overLimit(dyn::Sprintf("more than %d JSON values", static_cast<std::uint64_t>(maxArgsValues)));
  Open& in = open_.back();
  if (in.object && ++in.items > maxArgsMembers)
    return overLimit(
        dyn::Sprintf("a JSON object with more than %d members", static_cast<std::uint64_t>(maxArgsMembers)));
  if (!in.object && ++in.items > maxArgsElements)
    return overLimit(
        dyn::Sprintf("a JSON array with more than %d elements", static_cast<std::uint64_t>(maxArgsElements)));
  return Verdict::More;
}

// Since open_.size() levels are already open, at most maxArgsDepth containers nest before the next
// opener is refused.
ArgsScanner::Verdict ArgsScanner::open(bool object) {
  if (open_.size() >= maxArgsDepth)
    return overLimit(
        dyn::Sprintf("JSON nested deeper than %d levels", static_cast<std::uint64_t>(maxArgsDepth)));
  open_.push_back(Open{0, object});
  state_ = State::Between;
  expectItem_ = true;
  return Verdict::More;
}

ArgsScanner::Verdict ArgsScanner::overLimit(std::string text) {
  refusal_ = "request body too large: " + std::move(text);
  return Verdict::OverLimit;
}

// For "1 2", the number parse stops at offset 1, the rest " 2" is not blank, and the error names
// offset 1. Trailing blanks alone are accepted.
dyn::Value ParseJSON(std::string_view text) {
  rapidjson::MemoryStream in(text.data(), text.size());
  rapidjson::Reader reader;
  ValueBuilder builder;
  const auto result = reader.Parse<parseFlags>(in, builder);
  if (builder.tooDeep()) throw dyn::Error(std::string(tooDeep));
  if (result.IsError()) throw dyn::Error(parseErrorText(result));
  if (!isBlank(text.substr(in.Tell())))
    throw dyn::Error(
        dyn::Sprintf("json: content after the value (offset %d)", static_cast<std::uint64_t>(in.Tell())));
  return std::move(builder.result());
}

// Members already passed to the callback stay passed when a later byte fails: {"a":1, x first
// delivers member a and then returns a parse error text.
std::string ReadArgsObject(std::string_view body, const MemberFunc& member) {
  if (isBlank(body)) return {};
  rapidjson::MemoryStream in(body.data(), body.size());
  rapidjson::Reader reader;
  MemberReader members(body, in, member);
  const auto result = reader.Parse<parseFlags>(in, members);
  if (members.tooDeep()) return std::string(tooDeep);
  if (!members.notObject().empty())
    return dyn::Sprintf("json: cannot read %s into an object of arguments", members.notObject());
  if (result.IsError()) return parseErrorText(result);
  return {};
}

}  // namespace zub::internal
