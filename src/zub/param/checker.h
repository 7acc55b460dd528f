// Rules of parameter declarations. A rule tests one value at a time and may
// replace it; its description says what it demands (shown in the manifest and
// as the refusal message). Rules are built at start-up and only read later:
// tests must keep no state, since many requests run them at once.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zub/param/types.h"

namespace zub::param {

// What a test says of one value: an empty `failure` passes (the value is then
// replaced by `replacement` when there is one); otherwise `failure` is the
// message template and `args` its arguments, where "%[2]" is the first of them
// once the parameter name has been put in front.
template <Supported T>
struct CheckResult {
  std::optional<T> replacement;
  std::string failure;
  std::vector<dyn::Value> args;

  static CheckResult Pass() { return {}; }
  static CheckResult Replace(T v) { return {std::move(v), {}, {}}; }
  template <class... A>
  static CheckResult Fail(std::string tmpl, const A&... args) {
    return {std::nullopt, std::move(tmpl), ToValues(args...)};
  }
};

template <Supported T>
using CheckerFunc = std::function<CheckResult<T>(const T&)>;

template <Supported T>
class Checker {
 public:
  // A rule without a test always passes.
  Checker() = default;
  explicit Checker(CheckerFunc<T> test) : chkf_(std::move(test)) {}

  // Replaces the description template and its arguments (none given: none).
  template <class... A>
  Checker& WithHelp(std::string tmpl, const A&... args) & {
    rule_ = std::move(tmpl);
    rarg_ = ToValues(args...);
    return *this;
  }
  template <class... A>
  Checker WithHelp(std::string tmpl, const A&... args) && {
    WithHelp(std::move(tmpl), args...);
    return std::move(*this);
  }

  const std::string& Rule() const { return rule_; }
  const std::vector<dyn::Value>& RuleArgs() const { return rarg_; }

  // Runs the test; may throw whatever the test throws.
  CheckResult<T> Check(const T& v) const { return chkf_ ? chkf_(v) : CheckResult<T>::Pass(); }

 private:
  CheckerFunc<T> chkf_;
  std::string rule_;
  std::vector<dyn::Value> rarg_;
};

template <Supported T>
Checker<T> NewChecker(CheckerFunc<T> test) {
  return Checker<T>(std::move(test));
}

template <class T>
concept Ordered = std::same_as<T, std::string> || std::same_as<T, Int> || std::same_as<T, Int64>;

// min <= v <= max. Description "value between %[1]v~%[2]v" (min, max);
// failures "value (%[2]v) less than min (%[3]v)" (v, min) and
// "value (%[2]v) greater than max (%[3]v)" (v, max).
template <Ordered T>
Checker<T> ValueBetween(T min, T max);

// v > min. Description "value greater than %v" (min); failure
// "value (%[2]v) not greater than min (%[3]v)" (v, min).
template <Ordered T>
Checker<T> ValueGreaterThan(T min);

// v equals one of the values exactly. Description "one of: %s" with the list
// text ('a', 'b'); failure "value (%[2]v) is not allowed" (v).
template <Supported T>
Checker<T> ValueIsOneOf(std::vector<T> allowed);
template <Supported T, class... A>
requires(std::convertible_to<const A&, T>&&...) Checker<T> ValueIsOneOf(const A&... allowed) {
  return ValueIsOneOf<T>(std::vector<T>{T(allowed)...});
}

// v equals one of the texts under Unicode simple case folding. Description
// "one of: %s (case-insensitive)"; failure
// "case-insensitive text '%[2]v' is not allowed" (v).
Checker<std::string> TextIsOneOf(std::vector<std::string> allowed);
template <class... A>
requires(std::convertible_to<const A&, std::string>&&...) Checker<std::string> TextIsOneOf(
    const A&... allowed) {
  return TextIsOneOf(std::vector<std::string>{std::string(allowed)...});
}

// v begins with the prefix; with caseInsensitive both are lower-cased first.
// Description "has prefix: %s" or "has prefix: %s (case insensitive)"
// (prefix); failure "'%[2]s' does not start with '%[3]s'" (v, prefix).
Checker<std::string> TextHasPrefix(std::string prefix, bool caseInsensitive);

// The ready-made rule that replaces each text by the text with its surrounding
// (Unicode) white space removed. No description; never fails.
const Checker<std::string>& TextTrimSpace();

extern template Checker<std::string> ValueBetween(std::string, std::string);
extern template Checker<Int> ValueBetween(Int, Int);
extern template Checker<Int64> ValueBetween(Int64, Int64);
extern template Checker<std::string> ValueGreaterThan(std::string);
extern template Checker<Int> ValueGreaterThan(Int);
extern template Checker<Int64> ValueGreaterThan(Int64);
extern template Checker<bool> ValueIsOneOf(std::vector<bool>);
extern template Checker<std::string> ValueIsOneOf(std::vector<std::string>);
extern template Checker<Int> ValueIsOneOf(std::vector<Int>);
extern template Checker<Int64> ValueIsOneOf(std::vector<Int64>);

}  // namespace zub::param
