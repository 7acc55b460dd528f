/*
 * Parses an HTTP/1 request header under size bounds and turns it into a Request, refusing any
 * framing it cannot rely on. RequestParser measures every field line as it arrives, and it also
 * counts trailer fields once the header is done. The field is stored only after these checks pass.
 * ToRequest runs on the finished header and reads the parser's message and its chunked and
 * content-length state. A nonzero Refusal status means the request is answered with that status
 * and is not served.
 */
#include "net/framing.h"

#include <limits>
#include <string_view>
#include <vector>

#include "sys/text.h"

namespace net::detail {

namespace http = boost::beast::http;

namespace {

// The codings of every Transfer-Encoding field, in order; empty elements of
// the lists are skipped.
std::vector<std::string_view> transferCodings(const http::request<http::buffer_body>& msg) {
  std::vector<std::string_view> codings;
  // Splits each value on commas: " gzip ,chunked" yields "gzip" then "chunked". The views point
  // into msg's field storage, so they live only as long as msg.
  for (const auto& field : msg) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view list(field.value().data(), field.value().size());
    while (true) {
      const std::size_t comma = list.find(',');
      // For the last item comma is npos, and substr then takes the rest of the list.
      if (const auto item = sys::TrimBlanks(list.substr(0, comma)); !item.empty()) codings.push_back(item);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return codings;
}

}  // namespace

RequestParser::RequestParser() {
  header_limit(kMaxHeaderBytes);
  // No limit here: the handlers impose their own. (boost::none would be
  // compared as smaller than every length by this Beast version.)
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view nameText,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  // The name plus ": " plus the value. A 4-byte name with a 65529-byte value makes 65535, which is
  // accepted; one more byte is refused.
  const std::size_t line = nameText.size() + 2 + value.size();
  if (line > kMaxFieldLine) {
    ec = http::error::header_limit;
    return;
  }
  // Fields that arrive after the header is done are trailers of a chunked body, so they also count
  // against a running trailer total.
  if (is_header_done()) {
    trailerBytes_ += line;
    if (trailerBytes_ > kMaxTrailerBytes) {
      ec = http::error::header_limit;
      return;
    }
  }
  get().insert(name, nameText, value);
}

Refusal ToRequest(const RequestParser& p, Request& req) {
  const auto& msg = p.get();
  const unsigned version = msg.version();
  // The version is major*10+minor, so 11 is HTTP/1.1. A value of 20 or 9 gets 505.
  if (version / 10 != 1) return {505, "unsupported protocol version"};
  req.SetProtoMinor(static_cast<int>(version % 10));
  req.SetMethod(std::string(msg.method_string()));
  // Host fields are kept out of Header(); with several the last one is set, but the request is
  // refused below.
  int hosts = 0;
  for (const auto& field : msg) {
    if (field.name() == http::field::host) {
      ++hosts;
      req.SetHost(std::string(field.value()));
      continue;
    }
    req.Header().Add(std::string_view(field.name_string().data(), field.name_string().size()),
                     std::string(field.value()));
  }
  if (hosts > 1) return {400, "too many Host headers"};
  if (hosts == 0 && version >= 11) return {400, "missing required Host header"};
  const std::string_view target(msg.target().data(), msg.target().size());
  if (!req.SetTarget(target) || (target == "*" && req.Method() != "OPTIONS")) {
    return {400, "malformed request target"};
  }
  // A Transfer-Encoding whose value is only "," yields no codings yet is present, so it is refused
  // because it has no single coding.
  if (const auto codings = transferCodings(msg); !codings.empty() || req.Header().Has("Transfer-Encoding")) {
    // HTTP/1.0 has no chunked coding: such a message's framing is faulty.
    if (version < 11) return {400, "unsupported transfer encoding"};
    // "gzip, chunked" gives two codings and is refused; a lone "Chunked" passes only if the parser
    // also framed the body as chunked.
    if (codings.size() != 1 || !sys::EqualFold(codings[0], "chunked") || !p.chunked()) {
      return {400, "unsupported transfer encoding"};
    }
  }
  // When there is neither chunked coding nor Content-Length, the Request keeps its default length
  // of 0.
  if (p.chunked()) {
    req.SetContentLength(-1);
  } else if (auto len = p.content_length()) {
    req.SetContentLength(static_cast<std::int64_t>(*len));
  }
  return {};
}

}  // namespace net::detail
