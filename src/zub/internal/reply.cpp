/*
 * Builds, serialises and reads back Reply values, and keeps the process-wide hook that reports
 * failures. The WithData overloads check the data against Raw when it is set and choose the
 * Payload alternative, so MarshalJSON only writes what is there; only a stream has no JSON form.
 * Mesg formats the message on demand from the template and its arguments. UnmarshalJSON reads the
 * envelope form that MarshalJSON writes for non-raw replies.
 */
#include "zub/internal/reply.h"

#include <cstdio>
#include <mutex>

#include "tov/tov.h"
#include "zub/internal/jsonread.h"
#include "zub/internal/utils.h"

namespace zub::internal {

namespace {

constexpr std::string_view badRawData = "data for raw Reply must be string, []byte or io.Reader";

void writePayload(dyn::JsonWriter& json, const Payload& data) {
  if (const auto* v = std::get_if<dyn::Value>(&data)) {
    json.Write(*v);
  } else if (const auto* b = std::get_if<Bytes>(&data)) {
    json.String(Base64(b->bytes));
  } else if (const auto* j = std::get_if<JSONSource>(&data)) {
    j->write(json);
  } else {
    // Only a Stream gets here, because MarshalJSON checks HasData before calling.
    throw dyn::Error("json: unsupported value: byte stream");
  }
}

}  // namespace

Reply& Reply::WithData(dyn::Value v) & {
  if (!Raw) {
    Data = std::move(v);
    return *this;
  }
  // A raw reply keeps its data as bytes, so only a string value is taken and moved into Bytes; on
  // an envelope reply a string stays a JSON string.
  if (!v.Is<std::string>()) throw tov::New(std::string(badRawData));
  Data = Bytes{std::move(v.As<std::string>())};
  return *this;
}

Reply& Reply::WithData(JSONSource j) & {
  if (Raw) throw tov::New(std::string(badRawData));
  Data = std::move(j);
  return *this;
}

Reply& Reply::WithData(Bytes b) & {
  Data = std::move(b);
  return *this;
}

Reply& Reply::WithData(Stream s) & {
  if (!s) throw tov::New(std::string(badRawData));
  Data = std::move(s);
  return *this;
}

Reply& Reply::WithHelp(std::string mesg, std::vector<dyn::Value> args) & {
  mesg_ = std::move(mesg);
  marg_ = std::move(args);
  return *this;
}

Reply& Reply::WithMimeType(std::string mime) & {
  mime_ = std::move(mime);
  return *this;
}

Reply& Reply::WithLocalizer(LocalizerPtr fmt) & {
  fmt_ = std::move(fmt);
  return *this;
}

std::string Reply::MimeType() const {
  return Raw ? mime_ : std::string("application/json");
}

std::string Reply::Mesg() const {
  if (fmt_) return fmt_->Sprintf(mesg_, marg_);
  return FormatPlain(mesg_, marg_);
}

std::string Reply::String() const {
  try {
    return MarshalJSON();
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string Reply::MarshalJSON(const dyn::JsonOptions& opts) const {
  std::string out;
  dyn::JsonWriter json(out, opts);
  const std::string mesg = Mesg();
  json.BeginObject().Key("code").Int(Code);
  // A raw reply's data is never written here; only its code, message and MIME type are written,
  // with the raw marker.
  if (Raw) {
    if (!mesg.empty()) json.Key("mesg").String(mesg);
    if (const std::string mime = MimeType(); !mime.empty()) json.Key("mime").String(mime);
    json.Key("raw").Bool(true);
  } else {
    if (HasData()) writePayload(json.Key("data"), Data);
    if (!mesg.empty()) json.Key("mesg").String(mesg);
  }
  json.EndObject();
  return out;
}

dyn::Error Reply::UnmarshalJSON(std::string_view text) {
  dyn::Error err;
  tov::Catch(err, [&] {
    const dyn::Value doc = ParseJSON(text);
    const auto* object = doc.If<dyn::Map>();
    const dyn::Value* code = nullptr;
    if (object) {
      if (auto it = object->find("code"); it != object->end()) code = &it->second;
    }
    // Only a numeric code is taken; a double such as 404.7 becomes 404, because Num cuts toward
    // zero.
    const bool numeric = code && (code->Is<dyn::Int>() || code->Is<dyn::Uint>() || code->Is<double>());
    if (!numeric) throw tov::New("reply.Unmarshal: code missing or invalid");
    dyn::Error numErr;
    const auto value = Num(*code, &numErr);
    tov::Assert(numErr);

    Code = static_cast<int>(value);
    // Fields change only after the code has been checked, so a parse failure or a bad code leaves
    // them as they were. mesg_ is replaced only by a string member, and the arguments stay as they
    // are.
    Data = std::monostate{};
    if (auto it = object->find("data"); it != object->end()) Data = it->second;
    if (auto it = object->find("mesg"); it != object->end() && it->second.Is<std::string>())
      mesg_ = it->second.As<std::string>();
  });
  return err;
}

namespace {

void stderrPanicLogger(const std::string& mesg, const std::vector<std::string>& stack) {
  std::string text = mesg + "\n";
  for (const auto& line : stack) text += "- " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

struct PanicHook {
  std::mutex mu;
  std::shared_ptr<const PanicLogger> logger = std::make_shared<const PanicLogger>(stderrPanicLogger);
};

PanicHook& panicHook() {
  static PanicHook hook;
  return hook;
}

}  // namespace

void WithPanicLogger(PanicLogger logger) {
  auto& hook = panicHook();
  // A null logger brings back the standard-error default, so LogPanic always has a logger to call.
  auto next =
      std::make_shared<const PanicLogger>(logger ? std::move(logger) : PanicLogger(stderrPanicLogger));
  std::lock_guard lock(hook.mu);
  hook.logger = std::move(next);
}

void LogPanic(const std::string& mesg, const std::vector<std::string>& stack) {
  auto& hook = panicHook();
  std::shared_ptr<const PanicLogger> logger;
  {
    std::lock_guard lock(hook.mu);
    // The pointer is copied under the lock and the logger is called after the lock is released. A
    // slow logger therefore never holds the lock, and a logger replaced in the meantime stays
    // alive until this call ends.
    logger = hook.logger;
  }
  (*logger)(mesg, stack);
}

}  // namespace zub::internal
