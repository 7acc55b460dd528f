// tov: failures as exceptions. Checks either pass or throw a dyn::Error whose
// stack was captured where it was made; boundaries stop exceptions with Catch,
// which turns them back into errors and reports them through Log.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dyn/format.h"
#include "dyn/value.h"

namespace tov {

using Error = dyn::Error;

// A new error with the given text and the caller's stack.
Error New(std::string message);
template <class... A>
Error Errorf(std::string_view tmpl, const A&... args) {
  return New(dyn::Sprintf(tmpl, args...));
}

// Assert: returns when `ok` is true or `err` is empty; otherwise throws.
// Without message: "assertion failed" for false, the error itself for an error.
// With a message: the first argument is taken verbatim when alone, else used as
// a template for the rest; an error whose message comes out empty is thrown
// unchanged.
void Assert(bool ok);
void Assert(const Error& err);
void Assert(std::nullptr_t);
// A dynamically typed check value: null, bool and errors behave as above; any
// other type throws "tov:assert(): expect <error> or <bool>, got <%T>".
void Assert(const dyn::Value& v);
void AssertMsg(const dyn::Value& v, std::span<const dyn::Value> message);
template <class... A>
void Assert(const dyn::Value& v, std::string_view first, const A&... rest) {
  const dyn::Value m[] = {dyn::Value(first), dyn::Value(rest)...};
  AssertMsg(v, m);
}

// The values Ensure passes on.
class Vals {
 public:
  Vals() = default;
  explicit Vals(std::vector<dyn::Value> v) : values_(std::move(v)) {}
  std::size_t size() const { return values_.size(); }
  const dyn::Value& operator[](std::size_t i) const { return values_[i]; }
  const std::vector<dyn::Value>& Values() const { return values_; }

  // Assigns the values to the destinations, position by position. Throws
  // "tov:vals.scan(): number of arguments mismatch" (nothing assigned),
  // "…argument must be pointer" for a null destination and
  // "…argument type mismatch" when a value does not convert.
  template <class... T>
  void Scan(T*... dest) const;

 private:
  void checkCount(std::size_t n) const;
  std::vector<dyn::Value> values_;
};

// Passes on all values but the last, which must be null, a bool or an error.
Vals Ensure(std::vector<dyn::Value> values);
template <class... A>
Vals Ensure(const A&... values) {
  return Ensure(std::vector<dyn::Value>{dyn::Value(values)...});
}

// Turns whatever an exception carried into an error: a dyn::Error unchanged,
// a text as a new error with that text, anything else by its "%v" rendering.
Error ErrorOf(std::exception_ptr raised);

// Catch runs `body` and stops anything it throws, turning it into an error.
// The handler then sees it: none; an error slot (set only when an error
// arose); or a function whose result replaces the error (called after a normal
// end too). A non-empty result is logged by its text (trace level 1) or with
// the raise point's stack (level 2+).
void Catch(const std::function<void()>& body);
void Catch(Error& slot, const std::function<void()>& body);
void Catch(const std::function<Error(Error)>& handler, const std::function<void()>& body);
// A handler whose kind is only known at run time; anything but null, an error
// slot or a function gives "tov.Catch(): invalid arg type <%T>".
void CatchDynamic(const dyn::Value& handler, const std::function<void()>& body);

// A byte sink for the library's diagnostics. Each Log call is one Write.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view bytes) = 0;
};
std::shared_ptr<Sink> StderrSink();
std::shared_ptr<Sink> StdoutSink();

// Expands the template (always), appends a line feed if missing, writes once.
void LogText(std::string_view text);
template <class... A>
void Log(std::string_view tmpl, const A&... args) {
  LogText(dyn::Sprintf(tmpl, args...));
}

// Sets the writer: trace level 0 for none, the console level (1) for the
// standard streams, 2 for anything else. Call once at start-up.
void SetLogWriter(std::shared_ptr<Sink> writer);
std::uint8_t TraceLevel();

// The caller's caller's stack, "(file:line) function" per frame, innermost first,
// without the library's and the runtime's frames.
std::vector<std::string> Trace();
// The same for the point where `err` was made.
std::vector<std::string> TraceOf(const Error& err);

}  // namespace tov

#include "tov/scan.inl"
