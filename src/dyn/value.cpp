/*
 * Implements Error's accessors over its shared data, the integer kind names, and Value's type
 * name, text form and equality. TypeName dispatches on the variant through an overload set of
 * lambdas. Text goes through Sprintf's %v, so it matches the formatter's plain form.
 */
#include "dyn/value.h"

#include "dyn/format.h"

namespace dyn {

Error::Error(std::string message, std::vector<std::uintptr_t> stack)
    : data_(std::make_shared<const Data>(Data{std::move(message), std::move(stack)})) {}

// The empty Error has no data, so it returns a static empty string. what() therefore gives "" for
// it.
const std::string& Error::Message() const {
  static const std::string empty;
  return data_ ? data_->message : empty;
}

const std::vector<std::uintptr_t>& Error::Stack() const {
  static const std::vector<std::uintptr_t> none;
  return data_ ? data_->stack : none;
}

const char* Error::what() const noexcept {
  return Message().c_str();
}

const char* IntKindName(IntKind k) {
  switch (k) {
    case IntKind::Int:
      return "int";
    case IntKind::Int64:
      return "int64";
    case IntKind::Int32:
      return "int32";
    case IntKind::Uint8:
      return "uint8";
    case IntKind::Uint:
      return "uint";
    case IntKind::Uint64:
      return "uint64";
  }
  // Reached only by an IntKind value outside the listed cases.
  return "int";
}

namespace {
// Combines lambdas into one visitor with their call operators overloaded. The guide below lets
// Overload{...} deduce its bases.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string Value::TypeName() const {
  return std::visit(Overload{
                        [](std::monostate) -> std::string { return "nil"; },
                        [](bool) -> std::string { return "bool"; },
                        [](const Int& i) -> std::string { return IntKindName(i.kind); },
                        [](const Uint& u) -> std::string { return IntKindName(u.kind); },
                        [](double) -> std::string { return "float64"; },
                        [](const std::string&) -> std::string { return "string"; },
                        [](const Error&) -> std::string { return "error"; },
                        [](const List&) -> std::string { return "list"; },
                        [](const Map&) -> std::string { return "map"; },
                        [](const Opaque& o) -> std::string { return o.typeName; },
                    },
                    v_);
}

std::string Value::Text() const {
  return Sprintf("%v", *this);
}

// Values of different alternatives are never equal, so Int 1 differs from Uint 1. Int and Uint
// also compare their kind. Errors compare by identity: only copies of one Error are equal.
bool Value::operator==(const Value& o) const {
  if (v_.index() != o.v_.index()) return false;
  if (const auto* e = std::get_if<Error>(&v_)) return e->SameAs(std::get<Error>(o.v_));
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        // Error defines no ==, and it is handled above. This branch stops the generic lambda from
        // needing ==.
        if constexpr (std::is_same_v<T, Error>) {
          return false;
        } else {
          return a == std::get<T>(o.v_);
        }
      },
      v_);
}

}  // namespace dyn
