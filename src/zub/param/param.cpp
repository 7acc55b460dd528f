/*
 * Implements Typed<T>. The builder methods store a default, a required flag, help and rules. Parse
 * goes through ParseValues, which converts the texts to T, then runs the rules in order, or falls
 * back to the required message or the default. Any exception raised in that path becomes an
 * invalid-argument message instead of escaping. Help and Rules format their templates through the
 * optional Printer and split the result into paragraphs.
 */
#include "zub/param/param.h"

#include <cstdint>
#include <limits>

#include "dyn/format.h"
#include "tov/tov.h"
#include "zub/param/text.h"

namespace zub::param {
namespace {

// %[1] is the parameter name and %[2] is the caught error.
constexpr const char* invalidArgument = "argument '%[1]s' is not valid (%[2]v)";
constexpr const char* missingArgument = "missing required argument '%s'";

// The thrown dyn::Error is caught in ParseValues and becomes invalidArgument's second argument.
[[noreturn]] void refuse(std::string_view text, std::string_view type, std::string_view why) {
  throw dyn::Error(dyn::Sprintf("cannot parse %q as %s: %s", text, type, why));
}

// Anything that is not a letter or digit returns 36, so the `d >= base` check rejects it in every
// base used here (up to 16). Letters match regardless of case: 'a' and 'A' are both 10.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 36;
}

// The base a literal's prefix announces and the prefix's length: 0x, 0o, 0b,
// a bare leading 0 (octal) or none (decimal).
std::pair<unsigned, std::size_t> basePrefix(std::string_view s) {
  // A lone "0" is too short to carry a prefix, so it is decimal zero. "08" is octal with a
  // one-character prefix and is then refused at '8'.
  if (s.size() < 2 || s[0] != '0') return {10, 0};
  switch (s[1]) {
    case 'x':
    case 'X':
      return {16, 2};
    case 'o':
    case 'O':
      return {8, 2};
    case 'b':
    case 'B':
      return {2, 2};
    default:
      return {8, 1};
  }
}

std::int64_t parseInt(std::string_view text, std::string_view type) {
  std::string_view s = text;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const auto [base, prefix] = basePrefix(s);
  s.remove_prefix(prefix);

  // The negative limit is 2^63, so -9223372036854775808 is accepted while +9223372036854775808
  // overflows.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  bool digits = false, underscore = false, overflow = false;
  for (char c : s) {
    // An underscore directly after a prefix is allowed ("0x_ff"). A leading one in plain decimal
    // ("_1") and a doubled one ("1__2") are refused here; a trailing one ("1_") is refused after
    // the loop.
    if (c == '_') {
      // Separates digits, or follows the base prefix; never doubled.
      if (underscore || (!digits && prefix == 0)) refuse(text, type, "invalid syntax");
      underscore = true;
      continue;
    }
    const unsigned d = static_cast<unsigned>(digitValue(c));
    if (d >= base) refuse(text, type, "invalid syntax");
    // This tests magnitude*base + d > limit without overflowing. In decimal, 922337203685477580
    // followed by 7 fits exactly, while followed by 8 gives (limit-8)/10 = 922337203685477579 <
    // magnitude, so it overflows. Scanning continues, so a later bad character still reports
    // invalid syntax.
    if (magnitude > (limit - d) / base) overflow = true;
    if (!overflow) magnitude = magnitude * base + d;
    digits = true;
    underscore = false;
  }
  if (!digits || underscore) refuse(text, type, "invalid syntax");
  if (overflow) refuse(text, type, "value out of range");
  // Unsigned negation wraps modulo 2^64, so a magnitude of 2^63 converts to INT64_MIN.
  return negative ? static_cast<std::int64_t>(-magnitude) : static_cast<std::int64_t>(magnitude);
}

// Only these exact spellings are accepted; "yes" or "TRue" are refused. Empty text never reaches
// here.
bool parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  refuse(s, "bool", "invalid syntax");
}

std::string format(const std::string& tmpl, const std::vector<dyn::Value>& args, const Printer& print) {
  return print ? print(tmpl, args) : dyn::Format(tmpl, args);
}

std::vector<std::string> paragraphs(const std::string& tmpl, const std::vector<dyn::Value>& args,
                                    const Printer& print) {
  // An empty template yields no paragraphs without calling the printer.
  if (tmpl.empty()) return {};
  return detail::segment(format(tmpl, args, print));
}

}  // namespace

// Stored through Key, so " Count " becomes "count".
template <Supported T>
Typed<T>::Typed(std::string_view name) : key_(Key(name)) {}

template <Supported T>
typename Typed<T>::Ptr Typed<T>::WithDefault(T value) {
  // The default is not checked against the rules. shared_from_this needs shared ownership, which
  // New's use of the private constructor guarantees.
  def_ = std::move(value);
  return this->shared_from_this();
}

template <Supported T>
typename Typed<T>::Ptr Typed<T>::isRequired(const std::vector<std::string_view>& messages) {
  if (messages.size() > 1) throw tov::New("IsRequired(): too many arguments");
  req_ = true;
  omm_ = missingArgument;
  // A message that is only white space keeps the standard template.
  if (!messages.empty() && !detail::trimSpace(messages.front()).empty()) {
    omm_ = detail::trimSpace(messages.front());
  }
  return this->shared_from_this();
}

template <Supported T>
std::optional<std::string> Typed<T>::Default() const {
  if (!def_) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    return *def_ ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return *def_;
  } else {
    return std::to_string(*def_);
  }
}

template <Supported T>
std::vector<std::string> Typed<T>::Help(const Printer& print) const {
  return paragraphs(doc_, dag_, print);
}

template <Supported T>
std::vector<std::vector<std::string>> Typed<T>::Rules(const Printer& print) const {
  std::vector<std::vector<std::string>> out;
  out.reserve(chk_.size());
  // One entry per rule, even an empty one, so positions line up with rule order.
  for (const Checker<T>& rule : chk_) out.push_back(paragraphs(rule.Rule(), rule.RuleArgs(), print));
  return out;
}

template <Supported T>
std::vector<T> Typed<T>::convert(std::span<const std::string> texts) const {
  std::vector<T> values;
  values.reserve(texts.size());
  for (const std::string& text : texts) {
    if constexpr (std::is_same_v<T, bool>) {
      // An empty text counts as true, as for a flag given without a value.
      values.push_back(text.empty() || parseBool(text));
    } else if constexpr (std::is_same_v<T, std::string>) {
      // Empty strings are dropped, so {"", ""} produces no values and falls through to the
      // required or default handling.
      if (!text.empty()) values.push_back(text);
    } else {
      // Unlike an absent argument, an empty numeric text puts the default (or 0) into the list, so
      // it does go through the rules.
      values.push_back(text.empty() ? def_.value_or(0) : T(parseInt(text, ValueType<T>::Name)));
    }
  }
  return values;
}

template <Supported T>
typename Typed<T>::Values Typed<T>::check(std::vector<T> values) const {
  // Rules form the outer loop, so each rule sees the values replaced by earlier rules (for example
  // trimming before TextIsOneOf). The first failure discards all values.
  for (const Checker<T>& rule : chk_) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      CheckResult<T> result = rule.Check(values[i]);
      if (result.failure.empty()) {
        if (result.replacement) values[i] = std::move(*result.replacement);
        continue;
      }
      // The rule's own arguments follow the name, which is why they start at %[2].
      ParametricMessage detail{result.failure + " (arg: %[1]s)", {dyn::Value(key_)}};
      detail.Args.insert(detail.Args.end(), result.args.begin(), result.args.end());
      Values refused;
      // A rule without a description produces a refusal with a single message.
      if (!rule.Rule().empty()) refused.messages.push_back({rule.Rule(), rule.RuleArgs()});
      refused.messages.push_back(std::move(detail));
      return refused;
    }
  }
  return {std::move(values), {}};
}

template <Supported T>
typename Typed<T>::Values Typed<T>::ParseValues(std::span<const std::string> texts) const {
  try {
    std::vector<T> values = convert(texts);
    if (!values.empty()) return check(std::move(values));
    // Required is tested before the default, so a required declaration with a default still
    // reports a missing argument.
    if (req_) return {{}, {{omm_, {dyn::Value(key_)}}}};
    if (def_) return {{*def_}, {}};
    return {};
  } catch (...) {
    const dyn::Error raised = tov::ErrorOf(std::current_exception());
    return {{}, {{invalidArgument, {dyn::Value(key_), dyn::Value(raised)}}}};
  }
}

template <Supported T>
ParseResult Typed<T>::Parse(std::span<const std::string> texts) const {
  Values typed = ParseValues(texts);
  ParseResult result;
  result.values.reserve(typed.values.size());
  // ValueType<T>::ToValue keeps the int versus int64 kind in the result.
  for (const T& v : typed.values) result.values.push_back(ValueType<T>::ToValue(v));
  result.messages = std::move(typed.messages);
  return result;
}

template class Typed<bool>;
template class Typed<std::string>;
template class Typed<Int>;
template class Typed<Int64>;

}  // namespace zub::param
