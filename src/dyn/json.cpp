/*
 * Writes JSON text. AppendJSONString copies runs of plain bytes whole and escapes the rest.
 * JsonWriter appends tokens to a string owned by the caller. Its stack_ holds one Level per open
 * container, and each Level's empty flag decides whether a comma comes before the next member.
 * afterKey_ keeps the value that follows a Key on the same member. Write maps a Value onto these
 * calls recursively. Calls must come in a valid order, and close() requires an open level.
 */
#include "dyn/json.h"

#include <array>
#include <charconv>
#include <cmath>

#include "dyn/escape.h"
#include "sys/utf8.h"

namespace dyn {

namespace {

// Which bytes a JSON text may carry as they are: [0] plain, [1] with <, >
// and & escaped as well. Bytes from 0x80 start UTF-8 sequences, which are
// checked on their own.
constexpr std::array<std::array<bool, 256>, 2> kPlainBytes = [] {
  // Entries below 0x20 and from 0x80 up stay false, so those bytes take the escape path. DEL
  // (0x7F) is treated as plain.
  std::array<std::array<bool, 256>, 2> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[0][c] = c != '"' && c != '\\';
    t[1][c] = t[0][c] && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  static const char hex[] = "0123456789abcdef";
  const auto& plain = kPlainBytes[escapeHTML ? 1 : 0];
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // Runs of bytes that need no escape are appended whole: appending byte by
  // byte cost most of the time of writing a reply.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (const char* esc = detail::ShortEscape(c)) {
        out.append(esc, 2);
      } else {
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(u, sizeof u);
      }
      ++i;
      continue;
    }
    const auto [cp, n] = sys::DecodeRune(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  out.push_back('"');
}

JsonWriter::JsonWriter(std::string& out, JsonOptions opts) : out_(out), opts_(std::move(opts)) {}

// Compact mode writes no newlines. Otherwise the indent is repeated once per open level.
void JsonWriter::newline() {
  if (opts_.indent.empty()) return;
  out_.push_back('\n');
  for (std::size_t k = 0; k < stack_.size(); ++k) out_ += opts_.indent;
}

// After a Key, the value gets no comma. At top level nothing is written. Inside a container, a
// comma goes before every member but the first. Key calls this too, so the key is what counts as
// the member.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (!stack_.back().empty) out_.push_back(',');
  stack_.back().empty = false;
  newline();
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t i) {
  beforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t u) {
  beforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, u).ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double d) {
  beforeValue();
  // NaN and infinities have no JSON form, so they are written as null.
  if (!std::isfinite(d)) {
    out_ += "null";
    return *this;
  }
  const double a = std::fabs(d);
  char buf[64];
  // Fixed notation is used from 1e-6 up to 1e21, and the shortest round-trip text in each form.
  const auto fmt =
      (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, d, fmt).ptr);
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJSONString(out_, s, opts_.escapeHTML);
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view k) {
  beforeValue();
  AppendJSONString(out_, k, opts_.escapeHTML);
  out_ += opts_.indent.empty() ? ":" : ": ";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({});
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({});
  return *this;
}

// The level is popped before the newline so the closing bracket sits at the parent's indent. A
// container that never received a member closes as [] or {}.
void JsonWriter::close(char c) {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_.push_back(c);
}

JsonWriter& JsonWriter::EndObject() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::RawValue(std::string_view json) {
  beforeValue();
  if (opts_.indent.empty()) {
    out_ += json;
    return *this;
  }
  // Re-indent: every newline outside strings gets the current level's indent.
  bool inString = false, escaped = false;
  for (char c : json) {
    out_.push_back(c);
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '\n') {
      for (std::size_t k = 0; k < stack_.size(); ++k) out_ += opts_.indent;
    }
  }
  return *this;
}

JsonWriter& JsonWriter::Write(const Value& v) {
  if (v.IsNull()) return Null();
  if (const auto* b = v.If<bool>()) return Bool(*b);
  if (const auto* i = v.If<dyn::Int>()) return Int(i->value);
  if (const auto* u = v.If<dyn::Uint>()) return Uint(u->value);
  if (const auto* d = v.If<double>()) return Double(*d);
  if (const auto* s = v.If<std::string>()) return String(*s);
  // The empty Error is written as null.
  if (const auto* e = v.If<Error>()) return e->Empty() ? Null() : String(e->Message());
  if (const auto* o = v.If<Opaque>()) return o->typeName == rawJSONType ? RawValue(o->text) : String(o->text);
  if (const auto* l = v.If<List>()) {
    BeginArray();
    for (const auto& e : *l) Write(e);
    return EndArray();
  }
  // Every other alternative has returned above, so only a Map reaches this point.
  const auto& m = v.As<Map>();
  BeginObject();
  for (const auto& [k, e] : m) {
    Key(k);
    Write(e);
  }
  return EndObject();
}

std::string ToJSON(const Value& v, const JsonOptions& opts) {
  std::string out;
  JsonWriter(out, opts).Write(v);
  return out;
}

}  // namespace dyn
