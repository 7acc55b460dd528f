// Argument collection: every named value of a request into one raw map, in
// rising precedence "X-" headers < cookies < body < query < path wildcards,
// then validation by the handler's parameter declarations.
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
// A declared body length beyond this is not taken on trust for a buffer.
constexpr std::int64_t maxReservedBody = std::int64_t{1} << 30;
constexpr std::string_view tooLarge = "request body too large";

// The first JSON value of the body, read up to its end; none when its bytes
// go past the argument limits, which `scanner` then names. A body of a
// declared length is read into one buffer of that size: growing one as the
// bytes come would, for a moment, hold it twice.
std::optional<std::string> readFirstJSONValue(net::Request& r, internal::ArgsScanner& scanner) {
  std::string body;
  if (const std::int64_t declared = r.ContentLength(); declared > 0 && declared <= maxReservedBody)
    body.reserve(static_cast<std::size_t>(declared));
  char buf[16 * 1024];
  for (;;) {
    const std::size_t n = r.ReadBody(buf, sizeof buf);
    if (n == 0) break;
    body.append(buf, n);
    const auto verdict = scanner.Feed(std::string_view(buf, n));
    if (verdict == internal::ArgsScanner::Verdict::OverLimit) return std::nullopt;
    if (verdict == internal::ArgsScanner::Verdict::Complete) break;
  }
  return body;
}

// Reads what is left of a refused body and drops it: a connection closed on
// a client still sending is reset, and the reset can destroy the refusal
// before the client has read it.
void dropRest(net::Request& r) {
  char buf[16 * 1024];
  while (r.ReadBody(buf, sizeof buf) > 0) {
  }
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
      internal::ArgsScanner scanner;
      std::optional<std::string> body;
      if (auto refused = readBody(r, [&] {
            body = readFirstJSONValue(r, scanner);
            if (!body) dropRest(r);
          })) {
        return refused;
      }
      if (!body) return bodyRefusal(r, 413, scanner.Refusal());
      const std::string error =
          internal::ReadArgsObject(*body, [&](std::string name, std::vector<std::string> values) {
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
