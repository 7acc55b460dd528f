// Reply: the answer of every API call. A reply has a status code, an optional
// message (a template with arguments, translated when it is written) and
// optional data, and is written either as the JSON envelope
// {"code", "data", "mesg"} with HTTP status 200, or raw: the data bytes with
// the code as HTTP status and the message in the header "X-Zub-Mesg".
// A Reply may be thrown; the request pipeline answers with it.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dyn/json.h"
#include "dyn/value.h"
#include "zub/internal/i18n.h"

namespace net {
class ResponseWriter;
}

namespace zub::internal {

// The bytes of a raw reply (an envelope reply writes them as Base64 text).
struct Bytes {
  std::string bytes;
};
// A byte stream copied to the end into a raw reply's body.
using Stream = std::shared_ptr<std::istream>;

// Data that writes itself as one JSON value into the envelope's writer (a
// long list rendered straight from its rows, without a value built first).
struct JSONSource {
  std::function<void(dyn::JsonWriter&)> write;
};

// What a reply carries: nothing, a value or a JSON source (envelope), bytes or
// a stream (raw).
using Payload = std::variant<std::monostate, dyn::Value, Bytes, Stream, JSONSource>;

class Reply {
 public:
  explicit Reply(int code, bool raw = false) : Code(code), Raw(raw) {}

  // On a raw reply the data must be text, bytes or a stream; anything else
  // throws "data for raw Reply must be string, []byte or io.Reader".
  Reply& WithData(dyn::Value v) &;
  Reply& WithData(Bytes b) &;
  Reply& WithData(Stream s) &;
  Reply& WithData(JSONSource j) &;
  Reply& WithHelp(std::string mesg, std::vector<dyn::Value> args = {}) &;
  template <class... A>
  Reply& WithHelpf(std::string mesg, const A&... args) & {
    return WithHelp(std::move(mesg), std::vector<dyn::Value>{dyn::Value(args)...});
  }
  Reply& WithMimeType(std::string mime) &;
  Reply& WithLocalizer(LocalizerPtr fmt) &;

  template <class T>
  Reply&& WithData(T&& v) && {
    WithData(std::forward<T>(v));
    return std::move(*this);
  }
  Reply&& WithHelp(std::string mesg, std::vector<dyn::Value> args = {}) && {
    WithHelp(std::move(mesg), std::move(args));
    return std::move(*this);
  }
  template <class... A>
  Reply&& WithHelpf(std::string mesg, const A&... args) && {
    WithHelp(std::move(mesg), std::vector<dyn::Value>{dyn::Value(args)...});
    return std::move(*this);
  }
  Reply&& WithMimeType(std::string mime) && {
    WithMimeType(std::move(mime));
    return std::move(*this);
  }
  Reply&& WithLocalizer(LocalizerPtr fmt) && {
    WithLocalizer(std::move(fmt));
    return std::move(*this);
  }

  const LocalizerPtr& Localizer() const { return fmt_; }
  bool IsRaw() const { return Raw; }
  bool HasData() const { return !std::holds_alternative<std::monostate>(Data); }
  const std::string& Template() const { return mesg_; }
  const std::vector<dyn::Value>& Args() const { return marg_; }
  // mime for a raw reply, "application/json" for an envelope reply.
  std::string MimeType() const;
  // The message, formatted (and translated) through the localizer if any.
  std::string Mesg() const;
  // "HTTP/<code> <Mesg or the status's reason phrase>".
  std::string Error() const;
  // The compact JSON form, or the error text when it cannot be made.
  std::string String() const;

  // The JSON form: envelope {"code", "data"?, "mesg"?}; raw
  // {"code", "mesg"?, "mime"?, "raw": true}. Throws a dyn::Error when the
  // data cannot be written as JSON.
  std::string MarshalJSON(const dyn::JsonOptions& opts = {}) const;
  // Fills the reply from an envelope object; on failure the reply is left
  // unchanged and the error is returned.
  dyn::Error UnmarshalJSON(std::string_view json);

  // Writes the reply (envelope or raw). Writing failures are reported on
  // standard error, never thrown.
  void Emit(net::ResponseWriter& w);

  Payload Data;
  int Code = 0;
  bool Raw = false;

 private:
  void emitEnvelope(net::ResponseWriter& w);
  void emitRaw(net::ResponseWriter& w);

  LocalizerPtr fmt_;
  std::string mesg_;
  std::string mime_;
  std::vector<dyn::Value> marg_;
};

// A failure-reply procedure: writes the reply for an unexpected failure and
// returns it.
using PanicHandler = std::function<Reply(net::ResponseWriter&, const dyn::Error&)>;

// The standard failure reply: code 500, data "", the technical-issue message
// in the language of the response's "Content-Language".
Reply ApiPanicHandler(net::ResponseWriter& w, const dyn::Error& failure);

inline constexpr std::string_view failureMessage =
    "Request failed due to a technical issue. Please retry later or contact support.";

// The failure-report hook: given the failure message and the stack lines.
using PanicLogger = std::function<void(const std::string& mesg, const std::vector<std::string>& stack)>;
void WithPanicLogger(PanicLogger logger);
void LogPanic(const std::string& mesg, const std::vector<std::string>& stack);

}  // namespace zub::internal
