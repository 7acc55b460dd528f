// What an action returns. The kind decides what the chain does next:
//   Answered  the action wrote the answer itself; the chain stops
//   Next      hand this container on to the next action
//   Reply     the answer; it is emitted and the chain stops
//   Error     the chain stops with a 500 reply carrying the error's text
//   Other     a value of any other type: a programming error, answered with
//             "<path>: invalid action reply '<type>'"
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "dyn/value.h"
#include "zub/arg/args.h"
#include "zub/internal/reply.h"

namespace zub::handler {

class Result {
 public:
  enum class Kind { Answered, Next, Reply, Error, Other };

  // Answered.
  Result() = default;
  Result(std::nullptr_t) {}
  // Next, with a container the request already owns (usually the one the
  // action received).
  Result(arg::Args& next) : v_(Next{&next, nullptr}) {}
  // Next, with a container from the pool; the request owns it from now on.
  Result(arg::Handle next) {
    arg::Args* a = next.get();
    v_ = Next{a, std::move(next)};
  }
  Result(internal::Reply reply) : v_(std::move(reply)) {}
  // An empty error means no error: the action answered by itself.
  Result(dyn::Error err) {
    if (err) v_ = std::move(err);
  }
  // Null: answered; an error: Error; anything else: Other.
  Result(dyn::Value v);
  template <class T>
  requires std::is_arithmetic_v<T> Result(T v) : Result(dyn::Value(v)) {}

  // A value of a type outside the closed set, known by name and text.
  static Result Other(std::string typeName, std::string text) {
    return Result(dyn::Value(dyn::Opaque{std::move(typeName), std::move(text)}));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  arg::Args* next() const { return std::get<Next>(v_).args; }
  // Moves out an owned container (null when the action handed on a borrowed one).
  arg::Handle takeOwned() { return std::move(std::get<Next>(v_).owned); }
  internal::Reply& reply() { return std::get<internal::Reply>(v_); }
  const dyn::Error& error() const { return std::get<dyn::Error>(v_); }
  const dyn::Value& other() const { return std::get<dyn::Value>(v_); }

 private:
  struct Next {
    arg::Args* args;
    arg::Handle owned;
  };
  std::variant<std::monostate, Next, internal::Reply, dyn::Error, dyn::Value> v_;
};

inline Result::Result(dyn::Value v) {
  if (v.IsNull()) return;
  if (v.Is<dyn::Error>()) {
    if (const auto& e = v.As<dyn::Error>(); e) v_ = e;
    return;
  }
  v_ = std::move(v);
}

}  // namespace zub::handler
