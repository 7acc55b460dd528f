// How a request is framed on the wire, the part of the server that decides
// where one request ends and the next begins. The parser bounds the header
// (1 MiB in all, 64 KiB per field line) and the trailers of a chunked body
// (64 KiB in all); over a bound it fails with http::error::header_limit, which
// the server answers with 431. ToRequest checks what the parser let through
// before a handler sees it: a Transfer-Encoding other than a lone final
// "chunked" leaves the body's length unknown, so it is refused (400) rather
// than guessed, and the connection is closed after any refusal.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Every Beast and Asio header of the server is included here, and only here.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 misreads boost::optional inside Beast's parser as maybe-uninitialized
// when inlined with sanitizers on; the warning concerns the library's code only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "net/http.h"

namespace net::detail {

inline constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// One field's name and value with the ": " between them.
inline constexpr std::size_t kMaxFieldLine = 64 * 1024 - 1;
inline constexpr std::size_t kMaxTrailerBytes = 64 * 1024;
// The connection's input buffer: a whole header, or a chunk header with its
// trailers, must fit.
inline constexpr std::size_t kMaxBufferedBytes = kMaxHeaderBytes + 64 * 1024;

class RequestParser : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
 public:
  RequestParser();

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;

  std::size_t trailerBytes_ = 0;
};

// Why a parsed header is not served: the status to answer with (0: it is
// served) and a short reason for the reply's body.
struct Refusal {
  int status = 0;
  std::string reason;
  explicit operator bool() const { return status != 0; }
};

// Fills req (method, protocol, target, headers, Host, content length) from
// the parsed header of p; a refusal leaves req half filled.
Refusal ToRequest(const RequestParser& p, Request& req);

}  // namespace net::detail
