// zub::param: typed parameter declarations of API handlers.
//
// A declaration names one argument, fixes its value type (bool, std::string,
// Int, Int64; see types.h), and may carry a default, a required flag, a help
// text and ordered rules (checker.h). Built once at start-up as one chain:
//
//   param::New<param::Int>("count")
//       ->WithDefault(30)
//       ->WithCheckers(param::ValueBetween<param::Int>(1, 200))
//       ->WithHelp("number of commits")
//
// and read-only afterwards, so any number of requests may Parse at once.
//
// Parse(texts) turns the raw texts of the argument into values:
//   - bool: "1" "t" "T" "TRUE" "true" "True" / "0" "f" "F" "FALSE" "false"
//     "False"; an empty text is true.
//   - std::string: taken unchanged; an empty text is skipped.
//   - Int, Int64: [+-] then decimal digits, 0x/0X hex, 0o/0O or a bare
//     leading 0 octal, or 0b/0B binary digits; single underscores may
//     separate digits (also right after the prefix); the signed 64-bit range.
//     An empty text is the default, or 0.
// Rules then run in order over the whole list. The result holds either the
// values or the messages of the refusal (the first becomes the reply's
// message, a second one its data):
//   - a text that does not convert, or a rule that throws:
//     "argument '%[1]s' is not valid (%[2]v)" (name, error);
//   - a failing rule: its description, when it has one, then
//     "<failure template> (arg: %[1]s)" (name, failure arguments...);
//   - no value given: the default (unchecked) or nothing; when required,
//     "missing required argument '%s'" (or the IsRequired text) (name).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zub/param/checker.h"
#include "zub/param/types.h"

namespace zub::param {

struct ParseResult {
  std::vector<dyn::Value> values;  // dyn::Values of the declared kind (ValueType<T>::ToValue)
  std::vector<ParametricMessage> messages;
};

// A declaration of any value type, as handlers hold it.
class Param {
 public:
  virtual ~Param() = default;

  // The default's text ("true"/"false", the text, decimal digits); none
  // without a default.
  virtual std::optional<std::string> Default() const = 0;
  // The help template formatted with its arguments, split into paragraphs.
  virtual std::vector<std::string> Help(const Printer& print) const = 0;
  // Key of the name given to New.
  virtual const std::string& Name() const = 0;
  // `texts` are the raw texts given under Name(); empty when the argument is
  // absent. Never throws.
  virtual ParseResult Parse(std::span<const std::string> texts) const = 0;
  virtual bool Required() const = 0;
  // One list of paragraphs per rule, in order; empty for a rule without
  // description.
  virtual std::vector<std::vector<std::string>> Rules(const Printer& print) const = 0;
  // "bool", "string", "int" or "int64".
  virtual std::string_view Type() const = 0;
};

// Parses the texts that a raw argument map (name to list of texts) holds
// under the declaration's name.
template <class RawMap>
ParseResult ParseFrom(const Param& p, const RawMap& raw) {
  auto it = raw.find(p.Name());
  if (it == raw.end()) return p.Parse({});
  return p.Parse(std::span<const std::string>(it->second));
}

template <Supported T>
class Typed;

template <Supported T>
std::shared_ptr<Typed<T>> New(std::string_view name);

template <Supported T>
class Typed final : public Param, public std::enable_shared_from_this<Typed<T>> {
 public:
  using Ptr = std::shared_ptr<Typed<T>>;

  template <class... A>
  Ptr WithHelp(std::string tmpl, const A&... args) {
    doc_ = std::move(tmpl);
    dag_ = ToValues(args...);
    return this->shared_from_this();
  }
  Ptr WithDefault(T value);
  template <class... C>
  requires(std::convertible_to<C, Checker<T>>&&...) Ptr WithCheckers(C&&... rules) {
    (chk_.push_back(Checker<T>(std::forward<C>(rules))), ...);
    return this->shared_from_this();
  }
  // Marks the argument required. The optional text (trimmed; an empty one
  // keeps the standard message) is the missing-argument template, given the
  // name. Two or more texts throw "IsRequired(): too many arguments".
  template <class... S>
  requires(std::convertible_to<const S&, std::string_view>&&...) Ptr IsRequired(const S&... message) {
    return isRequired(std::vector<std::string_view>{std::string_view(message)...});
  }

  std::optional<std::string> Default() const override;
  std::vector<std::string> Help(const Printer& print) const override;
  const std::string& Name() const override { return key_; }
  ParseResult Parse(std::span<const std::string> texts) const override;
  bool Required() const override { return req_; }
  std::vector<std::vector<std::string>> Rules(const Printer& print) const override;
  std::string_view Type() const override { return ValueType<T>::Name; }

  // Parse with the values kept as T.
  struct Values {
    std::vector<T> values;
    std::vector<ParametricMessage> messages;
  };
  Values ParseValues(std::span<const std::string> texts) const;

 private:
  explicit Typed(std::string_view name);
  friend Ptr New<T>(std::string_view name);

  Ptr isRequired(const std::vector<std::string_view>& messages);
  std::vector<T> convert(std::span<const std::string> texts) const;
  Values check(std::vector<T> values) const;

  std::optional<T> def_;
  std::string key_;
  std::string doc_;
  std::string omm_;
  std::vector<dyn::Value> dag_;
  std::vector<Checker<T>> chk_;
  bool req_ = false;
};

// A declaration named Key(name): no default, help or rules, not required.
template <Supported T>
std::shared_ptr<Typed<T>> New(std::string_view name) {
  return std::shared_ptr<Typed<T>>(new Typed<T>(name));
}

extern template class Typed<bool>;
extern template class Typed<std::string>;
extern template class Typed<Int>;
extern template class Typed<Int64>;

}  // namespace zub::param
