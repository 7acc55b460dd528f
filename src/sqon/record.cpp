/*
 * Converts Value and Record to text, dyn values and JSON, looks members up by name, and parses
 * decimal integers with saturation. Each conversion visits the value's variant with one handler
 * per alternative. Record::Int returns integers as stored and sends text through ParseInt. The
 * WriteJSON and ToDyn overloads nest from Value to Record to Records, with an absent Record as an
 * empty object or map.
 */
#include "sqon/record.h"

#include <limits>

namespace sqon {

std::string Value::Text() const {
  struct {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  } text;
  return std::visit(text, v_);
}

dyn::Value Value::ToDyn() const {
  struct {
    dyn::Value operator()(std::monostate) const { return {}; }
    dyn::Value operator()(const std::string& s) const { return dyn::Value(s); }
    dyn::Value operator()(std::int64_t i) const { return dyn::Value::OfInt64(i); }
    dyn::Value operator()(bool b) const { return dyn::Value(b); }
  } conv;
  return std::visit(conv, v_);
}

bool Record::Erase(std::string_view name) {
  auto it = m_.find(name);
  if (it == m_.end()) return false;
  m_.erase(it);
  return true;
}

const Value* Record::Find(std::string_view name) const {
  auto it = m_.find(name);
  return it == m_.end() ? nullptr : &it->second;
}

std::int64_t Record::Int(std::string_view name) const {
  const Value* v = Find(name);
  if (v == nullptr) return 0;
  if (const auto* i = v->IfInt()) return *i;
  // Text members go through ParseInt, so "12" gives 12 and "1x" gives 0; booleans fall through to
  // 0.
  if (const auto* s = v->IfText()) return ParseInt(*s);
  return 0;
}

std::string Record::Str(std::string_view name) const {
  const Value* v = Find(name);
  return v == nullptr ? std::string() : v->Text();
}

std::int64_t ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign, or empty text, reads as 0.
  if (text.empty()) return 0;
  // Accumulate towards the sign so that INT64_MIN needs no special case.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t n = 0;
  bool overflow = false;
  for (char c : text) {
    // A non-digit anywhere gives 0, even after an overflow has been seen.
    if (c < '0' || c > '9') return 0;
    const int d = c - '0';
    if (overflow) continue;
    // Checks, before multiplying, that n*10 plus the digit stays in range; integer division
    // truncates toward zero, which gives the right bound for both signs. E.g.
    // "9223372036854775808" reaches n = 922337203685477580 with d = 8, and (kMax - 8) / 10 is
    // 922337203685477579, so it overflows to kMax. With a leading '-', n is -922337203685477580,
    // which equals (kMin + 8) / 10, so the result is exactly kMin.
    if (negative ? n < (kMin + d) / 10 : n > (kMax - d) / 10) {
      overflow = true;
      continue;
    }
    n = n * 10 + (negative ? -d : d);
  }
  if (overflow) return negative ? kMin : kMax;
  return n;
}

void WriteJSON(dyn::JsonWriter& w, const Value& v) {
  struct {
    dyn::JsonWriter& w;
    void operator()(std::monostate) const { w.Null(); }
    void operator()(const std::string& s) const { w.String(s); }
    void operator()(std::int64_t i) const { w.Int(i); }
    void operator()(bool b) const { w.Bool(b); }
  } write{w};
  std::visit(write, v.Raw());
}

void WriteJSON(dyn::JsonWriter& w, const Record& r) {
  w.BeginObject();
  for (const auto& [name, value] : r) {
    w.Key(name);
    WriteJSON(w, value);
  }
  w.EndObject();
}

void WriteJSON(dyn::JsonWriter& w, const std::optional<Record>& r) {
  if (r) {
    WriteJSON(w, *r);
  } else {
    w.BeginObject().EndObject();
  }
}

void WriteJSON(dyn::JsonWriter& w, const Records& rs) {
  w.BeginArray();
  for (const Record& r : rs) WriteJSON(w, r);
  w.EndArray();
}

namespace {
template <class T>
std::string toJSON(const T& x) {
  std::string out;
  // The writer fills out, and T picks the WriteJSON overload.
  dyn::JsonWriter w(out);
  WriteJSON(w, x);
  return out;
}
}  // namespace

std::string ToJSON(const Record& r) {
  return toJSON(r);
}
std::string ToJSON(const std::optional<Record>& r) {
  return toJSON(r);
}
std::string ToJSON(const Records& rs) {
  return toJSON(rs);
}

dyn::Map ToDyn(const Record& r) {
  dyn::Map m;
  for (const auto& [name, value] : r) m.emplace_hint(m.end(), name, value.ToDyn());
  return m;
}

dyn::Map ToDyn(const std::optional<Record>& r) {
  return r ? ToDyn(*r) : dyn::Map();
}

dyn::List ToDyn(const Records& rs) {
  dyn::List l;
  l.reserve(rs.size());
  for (const Record& r : rs) l.emplace_back(ToDyn(r));
  return l;
}

}  // namespace sqon
