/*
 * Builds the rule constructors that checker.h declares. Each one wraps a stateless lambda in
 * NewChecker and attaches its description through the rvalue WithHelp, so the finished Checker is
 * returned in one expression. Failure templates number their arguments from %[2] because
 * Typed::check puts the parameter name in front as %[1]. The explicit instantiations at the end
 * supply the bodies for the extern template declarations in the header.
 */
#include "zub/param/checker.h"

#include <algorithm>

#include "dyn/format.h"
#include "zub/param/text.h"

namespace zub::param {
namespace {

// 'a', 'b', 'c'
template <class T>
std::string listText(const std::vector<T>& values) {
  // Builds the quoted, comma-separated list for descriptions: {1, 2} gives "'1', '2'" and an empty
  // vector gives "". The separator is only added once something has been written. ToValue keeps
  // the Int/Int64 kind when each item is formatted.
  std::string out;
  for (const T& v : values) {
    if (!out.empty()) out += ", ";
    out += dyn::Sprintf("'%v'", ToValue(v));
  }
  return out;
}

}  // namespace

template <Ordered T>
Checker<T> ValueBetween(T min, T max) {
  // min and max are captured by value, so the checker outlives this call. Only operator< is used,
  // so both bounds are inclusive: with (1, 200), 0 fails the first test, 200 passes and 201 fails
  // the second.
  return NewChecker<T>([min, max](const T& v) {
           if (v < min) return CheckResult<T>::Fail("value (%[2]v) less than min (%[3]v)", v, min);
           if (max < v) return CheckResult<T>::Fail("value (%[2]v) greater than max (%[3]v)", v, max);
           return CheckResult<T>::Pass();
         })
      .WithHelp("value between %[1]v~%[2]v", min, max);
}

template <Ordered T>
Checker<T> ValueGreaterThan(T min) {
  return NewChecker<T>([min](const T& v) {
           // Strict comparison: with min 0, the value 0 fails.
           if (min < v) return CheckResult<T>::Pass();
           return CheckResult<T>::Fail("value (%[2]v) not greater than min (%[3]v)", v, min);
         })
      .WithHelp("value greater than %v", min);
}

template <Supported T>
Checker<T> ValueIsOneOf(std::vector<T> allowed) {
  // The list text is built before `allowed` is moved into the lambda; after the move it could no
  // longer be read.
  std::string list = listText(allowed);
  return NewChecker<T>([allowed = std::move(allowed)](const T& v) {
           // Linear search for exact equality. An empty allowed list refuses every value.
           if (std::find(allowed.begin(), allowed.end(), v) != allowed.end()) return CheckResult<T>::Pass();
           return CheckResult<T>::Fail("value (%[2]v) is not allowed", v);
         })
      .WithHelp("one of: %s", list);
}

Checker<std::string> TextIsOneOf(std::vector<std::string> allowed) {
  // The description keeps the original spelling. The allowed texts are folded once here, and only
  // the incoming value is folded on each check.
  std::string list = listText(allowed);
  std::vector<std::string> folded;
  folded.reserve(allowed.size());
  for (const std::string& text : allowed) folded.push_back(detail::foldCase(text));
  return NewChecker<std::string>([folded = std::move(folded)](const std::string& v) {
           if (std::find(folded.begin(), folded.end(), detail::foldCase(v)) != folded.end()) {
             return CheckResult<std::string>::Pass();
           }
           return CheckResult<std::string>::Fail("case-insensitive text '%[2]v' is not allowed", v);
         })
      .WithHelp("one of: %s (case-insensitive)", list);
}

Checker<std::string> TextHasPrefix(std::string prefix, bool caseInsensitive) {
  const char* help = caseInsensitive ? "has prefix: %s (case insensitive)" : "has prefix: %s";
  // The prefix is lowered once up front; the description and failure message still show it as
  // given. An empty prefix lets every value pass, since starts_with("") is true.
  std::string wanted = caseInsensitive ? detail::toLower(prefix) : prefix;
  return NewChecker<std::string>([prefix, wanted = std::move(wanted), caseInsensitive](const std::string& v) {
           // This uses toLower rather than foldCase, unlike TextIsOneOf.
           const bool ok = caseInsensitive ? detail::toLower(v).starts_with(wanted) : v.starts_with(wanted);
           if (ok) return CheckResult<std::string>::Pass();
           return CheckResult<std::string>::Fail("'%[2]s' does not start with '%[3]s'", v, prefix);
         })
      .WithHelp(help, prefix);
}

const Checker<std::string>& TextTrimSpace() {
  // A function-local static, built once on first use and shared afterwards. Without WithHelp its
  // Rule() stays empty, so Typed::Rules lists an empty entry for it.
  static const Checker<std::string> rule = NewChecker<std::string>([](const std::string& v) {
    return CheckResult<std::string>::Replace(std::string(detail::trimSpace(v)));
  });
  return rule;
}

// These must match the extern declarations in checker.h, or callers fail to link. bool appears
// only for ValueIsOneOf because Ordered excludes it.
template Checker<std::string> ValueBetween(std::string, std::string);
template Checker<Int> ValueBetween(Int, Int);
template Checker<Int64> ValueBetween(Int64, Int64);
template Checker<std::string> ValueGreaterThan(std::string);
template Checker<Int> ValueGreaterThan(Int);
template Checker<Int64> ValueGreaterThan(Int64);
template Checker<bool> ValueIsOneOf(std::vector<bool>);
template Checker<std::string> ValueIsOneOf(std::vector<std::string>);
template Checker<Int> ValueIsOneOf(std::vector<Int>);
template Checker<Int64> ValueIsOneOf(std::vector<Int64>);

}  // namespace zub::param
