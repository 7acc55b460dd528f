// Argument collection: every named value of a request into one raw map, in
// rising precedence "X-" headers < cookies < body < query < path wildcards,
// then validation by the handler's parameter declarations.
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>

#include "net/mediatype.h"
#include "net/multipart.h"
#include "zub/api/api.h"
#include "zub/api/settings.h"
#include "zub/internal/jsonread.h"
#include "zub/internal/utils.h"

namespace zub::api {

namespace {

constexpr std::int64_t multipartMemory = 10 << 20;
constexpr std::string_view tooLarge = "request body too large";

// Tells where the first JSON value of a stream ends, so that reading stops
// there: what follows the value is never read.
class FirstValueEnd {
 public:
  // Scans more bytes; true once the first value is complete.
  bool Feed(std::string_view bytes) {
    for (char c : bytes) {
      if (step(c)) return done_ = true;
    }
    return false;
  }

 private:
  bool step(char c) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    switch (state_) {
      case State::Start:
        if (blank) return false;
        if (c == '{' || c == '[') {
          state_ = State::Container;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::TopString;
        } else {
          state_ = State::Scalar;
        }
        return false;
      case State::Scalar:
        return !(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-');
      case State::TopString:
      case State::Container:
        if (inString_ || state_ == State::TopString) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            inString_ = false;
            if (state_ == State::TopString) return true;
          }
          return false;
        }
        if (c == '"') inString_ = true;
        if (c == '{' || c == '[') ++depth_;
        if (c == '}' || c == ']') return --depth_ == 0;
        return false;
    }
    return false;
  }

  enum class State { Start, Scalar, TopString, Container };
  State state_ = State::Start;
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool done_ = false;
};

std::string readFirstJSONValue(net::Request& r) {
  std::string body;
  FirstValueEnd end;
  char buf[16 * 1024];
  for (;;) {
    const std::size_t n = r.ReadBody(buf, sizeof buf);
    if (n == 0) break;
    body.append(buf, n);
    if (end.Feed(std::string_view(buf, n))) break;
  }
  return body;
}

internal::Reply bodyRefusal(const net::Request& r, int code, std::string_view text) {
  dyn::Map where{{"func", dyn::Value("parseArgs")},
                 {"uri", dyn::Value(r.RequestURI())},
                 {"method", dyn::Value(r.Method())}};
  return internal::Reply(code).WithHelp(internal::Literal(text)).WithData(dyn::Value(std::move(where)));
}

// Reads the body with `read`, held to the maximum body size: the refusal to
// answer with when that fails (413 over a limit, 500 on malformed input).
template <class Read>
std::optional<internal::Reply> readBody(net::Request& r, Read read) {
  net::LimitBody(r, MaxBodySize());
  try {
    read();
  } catch (const net::BodyTooLarge&) {  // and net::FormTooLarge
    return bodyRefusal(r, 413, tooLarge);
  } catch (const std::exception& e) {
    return bodyRefusal(r, 500, e.what());
  }
  return std::nullopt;
}

void assignForm(const net::Values* form, arg::RawArgs& raw) {
  if (form == nullptr) return;
  for (const auto& [name, values] : *form) raw.insert_or_assign(internal::Key(name), values);
}

std::string mediaType(const net::Request& r) {
  const std::string contentType = r.Header("Content-Type");
  if (contentType.empty()) return {};
  return net::ParseMediaType(contentType).value_or(std::string());
}

}  // namespace

std::optional<internal::Reply> API::parseArgs(net::ResponseWriter&, net::Request& r,
                                              const handler::Handler& h, arg::Args& args) const {
  arg::RawArgs raw;

  for (const auto& [name, values] : r.Header()) {
    std::string key = internal::Key(name);
    if (key.size() >= 2 && key.starts_with("x-")) raw.insert_or_assign(key.substr(2), values);
  }

  for (auto& cookie : r.Cookies())
    raw.insert_or_assign(std::move(cookie.name), std::vector{std::move(cookie.value)});

  const std::string_view method = r.Method();
  if (method == "PUT" || method == "POST" || method == "PATCH") {
    const std::string media = mediaType(r);
    if (media == "multipart/form-data") {
      if (auto refused = readBody(r, [&] { net::ParseMultipartForm(r, multipartMemory); })) return refused;
      assignForm(r.Form(), raw);
    } else if (media == "application/x-www-form-urlencoded") {
      if (auto refused = readBody(r, [&] { net::ParseForm(r); })) return refused;
      assignForm(r.Form(), raw);
    } else if (media == "application/json" && !RawJSONSwitch() && !rawJSON_) {
      std::string body;
      if (auto refused = readBody(r, [&] { body = readFirstJSONValue(r); })) return refused;
      const std::string error =
          internal::ReadArgsObject(body, [&](std::string name, std::vector<std::string> values) {
            raw.insert_or_assign(internal::Key(name), std::move(values));
          });
      if (!error.empty()) return bodyRefusal(r, 500, error);
    }
  }

  for (auto& [name, values] : r.Query()) raw.insert_or_assign(internal::Key(name), std::move(values));

  for (const auto& name : pathArgs_)
    raw.insert_or_assign(internal::Key(name), std::vector{r.PathValue(name)});

  const auto messages = h.ValidateArgs(std::move(raw), args);
  if (messages.empty()) return std::nullopt;

  const auto& localizer = args.Localizer();
  auto print = [&](const param::ParametricMessage& m) {
    return localizer ? localizer->Sprintf(m.Text, m.Args) : internal::FormatPlain(m.Text, m.Args);
  };
  internal::Reply refusal(400, h.IsRaw());
  refusal.WithHelp(internal::Literal(print(messages[0])));
  refusal.WithData(dyn::Value(messages.size() > 1 ? print(messages[1]) : std::string()));
  return refusal;
}

}  // namespace zub::api
