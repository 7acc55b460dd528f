/*
 * Process-wide failure handling. New and Errorf build errors that carry the stack captured where
 * they were made. Assert and Ensure throw such errors. The Catch forms run a body through run,
 * which turns any exception into an Error via ErrorOf, and then hand the result to report.
 * Depending on the trace level, report writes the message, or the message plus the filtered stack,
 * through LogText to the current sink. The sink and the trace level live in one lazily built State
 * and are replaced together by SetLogWriter.
 */
#include "tov/tov.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "stack/stack.h"

namespace tov {

namespace {

// Loops because write may accept only part of the buffer. It stops at the first call that returns
// zero or an error, and the remaining bytes are dropped.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

// Level 1 logs the message only, without stack frames.
constexpr std::uint8_t consoleTraceLevel = 1;

// The writer sits behind a mutex rather than in a std::atomic<std::shared_ptr>:
// that type's load in the standard library releases its internal lock
// without ordering, so a thread sanitizer sees each load race with the next
// store. A copy under the lock is as cheap, and the write happens outside it.
class WriterSlot {
 public:
  // Returns a copy taken under the lock, so the sink stays alive for the caller's Write even if
  // Store replaces it meanwhile.
  std::shared_ptr<Sink> Load() const {
    std::lock_guard lock(mu_);
    return writer_;
  }
  void Store(std::shared_ptr<Sink> writer) {
    std::lock_guard lock(mu_);
    writer_.swap(writer);
    // The old writer, if it was the last reference, is released here after
    // the lock: a sink's destructor may log.
  }

 private:
  mutable std::mutex mu_;
  // Diagnostics go to standard error until SetLogWriter is called.
  std::shared_ptr<Sink> writer_ = StderrSink();
};

struct State {
  WriterSlot writer;
  // Starts at 1, the console level, to match the default standard-error writer.
  std::atomic<std::uint8_t> traceLevel{1};
};

// A function-local static, so it is built on first use whatever the order of static
// initialisation.
State& state() {
  static State s;
  return s;
}

// Built once; the added "tov::" prefix removes this library's own frames from rendered traces.
const std::vector<std::string_view>& frameFilter() {
  static const std::vector<std::string_view> prefixes = [] {
    auto p = stack::DefaultFilter();
    p.push_back("tov::");
    return p;
  }();
  return prefixes;
}

// Needs a non-empty span whose first value is a string, or it throws. A lone text is returned
// verbatim, so a "%" in it is not expanded. For {"bad %d", 3}, the rest is formatted into the
// template.
std::string messageText(std::span<const dyn::Value> message) {
  const auto* first = message[0].If<std::string>();
  if (first == nullptr) throw std::bad_variant_access();
  if (message.size() == 1) return *first;
  return dyn::Format(*first, message.subspan(1));
}

// The trace level is read once, so the choice between text only and text with frames is made
// consistently. Empty errors and level 0 produce no output.
void report(const Error& err) {
  const auto level = TraceLevel();
  if (err.Empty() || level == 0) return;
  std::string text = err.Message() + "\n";
  if (level > 1)
    for (const auto& frame : TraceOf(err)) text += "- " + frame + "\n";
  LogText(text);
}

// catch (...) means nothing escapes; a normal end gives an empty Error.
Error run(const std::function<void()>& body) {
  try {
    body();
    return {};
  } catch (...) {
    return ErrorOf(std::current_exception());
  }
}

}  // namespace

namespace detail {
void raiseScan(const char* message) {
  throw New(message);
}
}  // namespace detail

// The stack is captured here, at creation. Frames inside tov are filtered out only when the stack
// is rendered.
Error New(std::string message) {
  return Error(std::move(message), stack::Capture());
}

void Assert(bool ok) {
  if (!ok) throw New("assertion failed");
}

void Assert(const Error& err) {
  if (!err.Empty()) throw err;
}

void Assert(std::nullptr_t) {}

void Assert(const dyn::Value& v) {
  AssertMsg(v, {});
}

// Null passes. With an error and a message, the message replaces the error's text, but an empty
// rendered message rethrows the original error together with its stack.
void AssertMsg(const dyn::Value& v, std::span<const dyn::Value> message) {
  if (v.IsNull()) return;
  if (const auto* b = v.If<bool>()) {
    if (*b) return;
    throw New(message.empty() ? std::string("assertion failed") : messageText(message));
  }
  if (const auto* e = v.If<Error>()) {
    if (e->Empty()) return;
    if (message.empty()) throw *e;
    std::string text = messageText(message);
    if (text.empty()) throw *e;
    throw New(std::move(text));
  }
  throw Errorf("tov:assert(): expect <error> or <bool>, got <%T>", v);
}

void Vals::checkCount(std::size_t n) const {
  if (n != values_.size()) throw New("tov:vals.scan(): number of arguments mismatch");
}

// The last value is moved out and judged; only the ones before it are passed on. For example,
// Ensure(a, b, nullptr) gives Vals{a, b}.
Vals Ensure(std::vector<dyn::Value> values) {
  if (values.empty()) throw New("tov:ensure(): missing values");
  const dyn::Value last = std::move(values.back());
  values.pop_back();
  if (last.IsNull()) return Vals(std::move(values));
  if (const auto* b = last.If<bool>()) {
    if (!*b) throw New("ensure not ok");
    return Vals(std::move(values));
  }
  if (const auto* e = last.If<Error>()) {
    if (!e->Empty()) throw *e;
    return Vals(std::move(values));
  }
  throw New("tov:ensure(): last value must be of type bool or error");
}

// The order of the handlers matters. An Error is returned as is, keeping its original stack. A
// dyn::Value is rendered with "%v" before the generic std::exception case. A null pointer gives an
// empty error.
Error ErrorOf(std::exception_ptr raised) {
  if (!raised) return {};
  try {
    std::rethrow_exception(raised);
  } catch (const Error& e) {
    return e;
  } catch (const std::string& s) {
    return New(s);
  } catch (const char* s) {
    return New(s ? s : "");
  } catch (const dyn::Value& v) {
    return New(dyn::Sprintf("%v", v));
  } catch (const std::exception& e) {
    return New(e.what());
  } catch (...) {
    return New("unknown exception");
  }
}

void Catch(const std::function<void()>& body) {
  report(run(body));
}

// On success the slot is left untouched, so an earlier error stored there survives.
void Catch(Error& slot, const std::function<void()>& body) {
  Error err = run(body);
  if (!err.Empty()) slot = err;
  report(err);
}

// The handler is called even after a normal end, with an empty error. Without a handler, the
// body's error is reported unchanged.
void Catch(const std::function<Error(Error)>& handler, const std::function<void()>& body) {
  Error err = run(body);
  Error result = handler ? handler(err) : err;
  report(result);
}

// A non-null handler's type error takes the place of the body's error in the report.
void CatchDynamic(const dyn::Value& handler, const std::function<void()>& body) {
  Error err = run(body);
  if (!handler.IsNull()) err = Errorf("tov.Catch(): invalid arg type <%T>", handler);
  report(err);
}

// A single static instance, so SetLogWriter can recognise it by pointer comparison.
std::shared_ptr<Sink> StderrSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDERR_FILENO);
  return sink;
}

std::shared_ptr<Sink> StdoutSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDOUT_FILENO);
  return sink;
}

// A null writer drops the text. Text that already ends in a line feed is written without a copy,
// while empty text is written as a lone line feed.
void LogText(std::string_view text) {
  const auto writer = state().writer.Load();
  if (!writer) return;
  if (!text.empty() && text.back() == '\n') {
    writer->Write(text);
    return;
  }
  std::string line(text);
  line.push_back('\n');
  writer->Write(line);
}

// The level is chosen by pointer identity, so a separately made sink on file descriptor 2 counts
// as "anything else" and gets level 2.
void SetLogWriter(std::shared_ptr<Sink> writer) {
  std::uint8_t level = 2;
  if (!writer)
    level = 0;
  else if (writer == StderrSink() || writer == StdoutSink())
    level = consoleTraceLevel;
  state().writer.Store(std::move(writer));
  state().traceLevel.store(level);
}

std::uint8_t TraceLevel() {
  return state().traceLevel.load();
}

std::vector<std::string> Trace() {
  return stack::RenderAll(stack::Symbolize(stack::Capture(2), frameFilter()));
}

std::vector<std::string> TraceOf(const Error& err) {
  return stack::RenderAll(stack::Symbolize(err.Stack(), frameFilter()));
}

}  // namespace tov
