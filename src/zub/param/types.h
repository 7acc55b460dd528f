// The value types a parameter can declare, their dynamic form, and the small
// vocabulary shared by declarations and rules.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dyn/value.h"

namespace zub::param {

// Parameters of type "int" and "int64" both hold signed 64-bit integers but
// are read back through distinct C++ types, so that asking for the wrong one
// is caught: `Int` is `long long`, `Int64` is `std::int64_t` (`long` here).
// Always turn them into dyn::Values through ToValue, which keeps the kind that
// "%T" prints; dyn::Value's own constructors would call both "int64".
using Int = long long;
using Int64 = std::int64_t;
static_assert(!std::is_same_v<Int, Int64> && sizeof(Int) == 8 && sizeof(Int64) == 8);

template <class T>
concept Supported =
    std::same_as<T, bool> || std::same_as<T, std::string> || std::same_as<T, Int> || std::same_as<T, Int64>;

// The declared type's name ("bool", "string", "int", "int64") and the
// conversions between its C++ values and stored dyn::Values.
template <Supported T>
struct ValueType;

template <>
struct ValueType<bool> {
  static constexpr std::string_view Name = "bool";
  static dyn::Value ToValue(bool v) { return dyn::Value(v); }
  static std::optional<bool> FromValue(const dyn::Value& v) {
    if (const bool* b = v.If<bool>()) return *b;
    return std::nullopt;
  }
};

template <>
struct ValueType<std::string> {
  static constexpr std::string_view Name = "string";
  static dyn::Value ToValue(const std::string& v) { return dyn::Value(v); }
  static std::optional<std::string> FromValue(const dyn::Value& v) {
    if (const std::string* s = v.If<std::string>()) return *s;
    return std::nullopt;
  }
};

namespace detail {
template <dyn::IntKind K, class T>
struct IntValueType {
  static dyn::Value ToValue(T v) { return dyn::Value(dyn::Int{v, K}); }
  static std::optional<T> FromValue(const dyn::Value& v) {
    const dyn::Int* i = v.If<dyn::Int>();
    if (i == nullptr || i->kind != K) return std::nullopt;
    return T(i->value);
  }
};
}  // namespace detail

template <>
struct ValueType<Int> : detail::IntValueType<dyn::IntKind::Int, Int> {
  static constexpr std::string_view Name = "int";
};
template <>
struct ValueType<Int64> : detail::IntValueType<dyn::IntKind::Int64, Int64> {
  static constexpr std::string_view Name = "int64";
};

// A value as a dyn::Value: supported types keep their declared kind, anything
// else goes through dyn::Value's constructors.
template <class A>
dyn::Value ToValue(const A& a) {
  if constexpr (Supported<A>) {
    return ValueType<A>::ToValue(a);
  } else {
    return dyn::Value(a);
  }
}

template <class... A>
std::vector<dyn::Value> ToValues(const A&... a) {
  return std::vector<dyn::Value>{ToValue(a)...};
}

// A message template with its arguments, formatted later by the request's
// localizer. The English templates double as catalogue keys.
struct ParametricMessage {
  std::string Text;
  std::vector<dyn::Value> Args;
  bool operator==(const ParametricMessage&) const = default;
};

// Formats a template with its arguments, translating it when it is a catalogue
// key. An empty Printer formats plainly (dyn::Format, no translation).
using Printer = std::function<std::string(std::string_view tmpl, std::span<const dyn::Value> args)>;

// The name normalisation of arguments and parameters: surrounding white space
// (Unicode) removed, then lower case (Unicode simple mapping). Bytes that are
// not valid UTF-8 are kept unchanged.
std::string Key(std::string_view name);

}  // namespace zub::param
