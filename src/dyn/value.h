// dyn: the small dynamic value type that messages, logs and JSON replies are
// made of. A Value is null, bool, a tagged integer, a float, text, an error,
// a list, a map (members kept in ascending byte order) or an opaque value of
// some other type that only knows its type name and its text form.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dyn/error.h"

namespace dyn {

// Opaque stands for a value of a type outside the closed set, e.g. an action
// result of an unexpected type: it renders as its text and reports its name.
struct Opaque {
  std::string typeName;
  std::string text;
  bool operator==(const Opaque&) const = default;
};

// The integer kinds keep the type names "%T" prints.
enum class IntKind : std::uint8_t { Int, Int64, Int32, Uint8, Uint, Uint64 };

struct Int {
  std::int64_t value = 0;
  IntKind kind = IntKind::Int;
  bool operator==(const Int&) const = default;
};
struct Uint {
  std::uint64_t value = 0;
  IntKind kind = IntKind::Uint64;
  bool operator==(const Uint&) const = default;
};

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  using Storage =
      std::variant<std::monostate, bool, Int, Uint, double, std::string, Error, List, Map, Opaque>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(Int{i, IntKind::Int}) {}
  Value(long i) : v_(Int{i, IntKind::Int64}) {}
  Value(long long i) : v_(Int{i, IntKind::Int64}) {}
  Value(std::uint8_t u) : v_(Uint{u, IntKind::Uint8}) {}
  Value(unsigned u) : v_(Uint{u, IntKind::Uint}) {}
  Value(unsigned long u) : v_(Uint{u, IntKind::Uint64}) {}
  Value(unsigned long long u) : v_(Uint{u, IntKind::Uint64}) {}
  Value(Int i) : v_(i) {}
  Value(Uint u) : v_(u) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Error e) : v_(std::move(e)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}
  Value(Opaque o) : v_(std::move(o)) {}

  // A 32-bit "int" (from the int constructor) and a 64-bit "int64" are
  // distinct for "%T" although both hold 64 bits here.
  static Value OfInt64(std::int64_t i) { return Value(Int{i, IntKind::Int64}); }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T& As() const {
    return std::get<T>(v_);
  }
  template <class T>
  T& As() {
    return std::get<T>(v_);
  }
  template <class T>
  const T* If() const {
    return std::get_if<T>(&v_);
  }

  const Storage& Raw() const { return v_; }

  // The type name "%T" prints: "string", "int", "int64", "bool", "float64",
  // "error", "list", "map", "nil", or an Opaque's own name.
  std::string TypeName() const;
  // The default text form "%v" prints.
  std::string Text() const;

  bool operator==(const Value& o) const;

 private:
  Storage v_;
};

const char* IntKindName(IntKind k);

// A complete JSON text carried as a value: an Opaque of type
// "json.RawMessage", which the JSON writer writes as it is (re-indented)
// instead of as a string, e.g. objects whose members keep a fixed order.
inline constexpr std::string_view rawJSONType = "json.RawMessage";
inline Value RawJSON(std::string json) {
  return Value(Opaque{std::string(rawJSONType), std::move(json)});
}

}  // namespace dyn
