// Bytes as they arrive on a connection: framed by the server's own parser
// (bounded header fields and trailers, the Transfer-Encoding rules), turned
// into requests, routed, and served by the framework's endpoints, several
// requests per input as on a kept-alive connection. No input may crash or
// leave the parser in a state that loops.
#include <cstdint>
#include <string>
#include <string_view>

#include "endpoints.h"
#include "net/framing.h"

namespace {

namespace http = boost::beast::http;

// The body of the current request, decoded by the parser from what is left
// of the input.
class InputBody : public net::BodyReader {
 public:
  InputBody(net::detail::RequestParser& parser, std::string_view& rest) : parser_(parser), rest_(rest) {}

  // Like the server's body, a read that failed once fails again without
  // handing the parser input it has already refused.
  std::size_t Read(char* buf, std::size_t n) override {
    if (!failure_.empty()) throw net::Failure(failure_);
    try {
      return readOnce(buf, n);
    } catch (const net::Failure& e) {
      failure_ = e.what();
      throw;
    }
  }

 private:
  std::size_t readOnce(char* buf, std::size_t n) {
    while (!parser_.is_done() && n > 0) {
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = n;
      boost::beast::error_code ec;
      const std::size_t used = parser_.put(boost::asio::buffer(rest_.data(), rest_.size()), ec);
      rest_.remove_prefix(used);
      const std::size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == http::error::need_buffer) ec = {};
      if (got > 0) return got;
      if (ec == http::error::need_more || (!ec && used == 0)) {
        if (rest_.empty()) parser_.put_eof(ec);
        throw net::Failure("unexpected EOF");
      }
      if (ec) throw net::Failure("http: body read: " + ec.message());
    }
    return 0;
  }

  net::detail::RequestParser& parser_;
  std::string_view& rest_;
  std::string failure_;
};

// One request from the front of rest; false when the connection would end.
bool serveOne(std::string_view& rest) {
  net::detail::RequestParser parser;
  boost::beast::error_code ec;
  while (!parser.is_header_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec || used == 0) break;
  }
  if (ec == http::error::need_buffer) ec = {};
  if (ec || !parser.is_header_done()) return false;

  net::Request req;
  req.SetRemoteAddr("127.0.0.1:40000");
  if (net::detail::ToRequest(parser, req)) return false;
  auto body = std::make_shared<InputBody>(parser, rest);
  req.SetBody(body);
  fuzz::NullWriter w;
  try {
    fuzz::Endpoints().ServeHTTP(w, req);
    char scratch[4096];
    while (req.ReadBody(scratch, sizeof scratch) > 0) {
    }
  } catch (const std::exception&) {
    return false;
  }
  return parser.keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t len) {
  std::string_view rest(reinterpret_cast<const char*>(data), len);
  for (int i = 0; i < 4 && !rest.empty() && serveOne(rest); ++i) {
  }
  return 0;
}
