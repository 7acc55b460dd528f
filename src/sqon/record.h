// Record: one row, or one object of a reply, as a map from name to value.
// A value is null, text, a signed 64-bit integer or a boolean; rows read from
// the database hold only null and text. An absent row is std::nullopt and is
// treated like an empty Record.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dyn/json.h"
#include "dyn/value.h"

namespace sqon {

class Value {
 public:
  using Storage = std::variant<std::monostate, std::string, std::int64_t, bool>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(long i) : v_(std::int64_t{i}) {}
  Value(long long i) : v_(std::int64_t{i}) {}
  Value(bool b) : v_(b) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const std::string* IfText() const { return std::get_if<std::string>(&v_); }
  const std::int64_t* IfInt() const { return std::get_if<std::int64_t>(&v_); }
  const Storage& Raw() const { return v_; }

  // Text as text, integers in decimal digits, booleans as true/false, null as "".
  std::string Text() const;
  // The same value as a dyn::Value: integers become int64.
  dyn::Value ToDyn() const;

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

class Record {
 public:
  // Members in ascending byte order of their names, the order JSON needs.
  using Members = std::map<std::string, Value, std::less<>>;

  Record() = default;
  Record(std::initializer_list<Members::value_type> members) : m_(members) {}

  void Set(std::string name, Value v) { m_.insert_or_assign(std::move(name), std::move(v)); }
  bool Erase(std::string_view name);
  // The member's value, or nullptr when there is no such member.
  const Value* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  // 0 when missing, null or not a decimal integer; text beyond the int64 range
  // gives the nearest bound. Integers are returned as they are.
  std::int64_t Int(std::string_view name) const;
  // "" when missing or null; otherwise the value's text.
  std::string Str(std::string_view name) const;

  Members::const_iterator begin() const { return m_.begin(); }
  Members::const_iterator end() const { return m_.end(); }
  std::size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }

  bool operator==(const Record&) const = default;

 private:
  Members m_;
};

using Records = std::vector<Record>;

// Reads text as a decimal signed 64-bit number: an optional sign and digits,
// nothing else. Not a number: 0; out of range: the nearest bound.
std::int64_t ParseInt(std::string_view text);

// JSON forms: an absent Record is {}, an empty Records is [].
void WriteJSON(dyn::JsonWriter& w, const Value& v);
void WriteJSON(dyn::JsonWriter& w, const Record& r);
void WriteJSON(dyn::JsonWriter& w, const std::optional<Record>& r);
void WriteJSON(dyn::JsonWriter& w, const Records& rs);
std::string ToJSON(const Record& r);
std::string ToJSON(const std::optional<Record>& r);
std::string ToJSON(const Records& rs);

// The same shapes as dyn values, for replies that carry dyn::Values: a map
// (empty for an absent Record) and a list.
dyn::Map ToDyn(const Record& r);
dyn::Map ToDyn(const std::optional<Record>& r);
dyn::List ToDyn(const Records& rs);

}  // namespace sqon
