// Argument collection: every named value of a request into one raw map, in
// rising precedence "X-" headers < cookies < body < query < path wildcards,
// then validation by the handler's parameter declarations.
#include <memory>
#include <optional>
#include <stdexcept>

#include "net/form.h"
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

struct BodyTooLarge : std::runtime_error {
  BodyTooLarge() : std::runtime_error(std::string(tooLarge)) {}
};

// Fails a read that goes beyond `limit` bytes of the wrapped body.
class LimitedBody final : public net::BodyReader {
 public:
  LimitedBody(std::shared_ptr<net::BodyReader> inner, std::int64_t limit)
      : inner_(std::move(inner)), left_(limit) {}

  std::size_t Read(char* buf, std::size_t n) override {
    // Ask for one byte more than is left, so that a body that ends exactly
    // at the limit passes and one that goes on is caught.
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), left_ + 1));
    const std::size_t got = inner_->Read(buf, want);
    if (static_cast<std::int64_t>(got) > left_) throw BodyTooLarge();
    left_ -= static_cast<std::int64_t>(got);
    return got;
  }

 private:
  std::shared_ptr<net::BodyReader> inner_;
  std::int64_t left_;
};

void limitBody(net::Request& r) {
  if (const std::int64_t max = MaxBodySize(); max > 0)
    r.SetBody(std::make_shared<LimitedBody>(r.BodyPtr(), max));
}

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
      limitBody(r);
      try {
        net::ParseMultipartForm(r, multipartMemory);
      } catch (const BodyTooLarge&) {
        return bodyRefusal(r, 413, tooLarge);
      } catch (const net::BodyTooLarge&) {
        return bodyRefusal(r, 413, tooLarge);
      } catch (const net::FormTooLarge&) {
        return bodyRefusal(r, 413, tooLarge);
      } catch (const std::exception& e) {
        return bodyRefusal(r, 500, e.what());
      }
      assignForm(r.Form(), raw);
    } else if (media == "application/x-www-form-urlencoded") {
      limitBody(r);
      try {
        net::ParseForm(r);
      } catch (const BodyTooLarge&) {
        return bodyRefusal(r, 413, tooLarge);
      } catch (const net::BodyTooLarge&) {
        return bodyRefusal(r, 413, tooLarge);
      } catch (const net::FormTooLarge&) {
        return bodyRefusal(r, 413, tooLarge);
      } catch (const std::exception& e) {
        return bodyRefusal(r, 500, e.what());
      }
      assignForm(r.Form(), raw);
    } else if (media == "application/json" && !RawJSONSwitch() && !rawJSON_) {
      limitBody(r);
      internal::ArgsScanner scanner;
      std::optional<std::string> body;
      try {
        body = readFirstJSONValue(r, scanner);
        if (!body) dropRest(r);
      } catch (const BodyTooLarge&) {
        return bodyRefusal(r, 413, tooLarge);
      } catch (const net::BodyTooLarge&) {
        return bodyRefusal(r, 413, tooLarge);
      } catch (const std::exception& e) {
        return bodyRefusal(r, 500, e.what());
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
