// Reading requests: the header of the next request, the checks a request
// passes before a handler sees it, and its body as the handler reads it,
// decoded from Content-Length or chunked framing and bounded by the limits.
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/connwriter.h"
#include "sys/text.h"

namespace net::detail {
namespace {

namespace http = boost::beast::http;

// An unread request body up to this size is drained so the connection can be
// reused; a larger rest closes it.
constexpr std::size_t kMaxDrain = 256 * 1024;

// A declared body up to this size is waited for, without a worker, before
// its handler runs: API requests carry bodies this small.
constexpr std::size_t kWaitedBody = 64 * 1024;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

std::size_t SocketBody::Read(char* buf, std::size_t n) {
  if (!conn_) throw Failure("http: invalid Read on closed Body");
  return conn_->readBody(buf, n);
}

// Takes in what has arrived of the next request's start (its header, and a
// small declared body) without waiting for more: what is missing is waited
// for in the pool, so that a slow client holds no worker. Served when the
// start is whole, waiting when it is not, ended when the connection must end
// (a malformed or oversized header has been answered).
Conn::Outcome Conn::readRequestStart() {
  if (awaiting_ == Awaiting::nextRequest) startRequest();
  stream_.NeverWait();
  if (awaiting_ == Awaiting::headerRest) {
    if (const Outcome header = readHeader(); header != Outcome::served) return header;
  }
  if (const std::size_t missing = smallBodyMissing(); missing > 0) {
    const auto got = takeArrived(missing);
    if (got && smallBodyMissing() > 0) {
      // The body's time runs from its last progress, as a handler's reads do.
      if (*got > 0 || awaiting_ != Awaiting::bodyRest) waitDeadline_ = after(limits_.BodyTimeout);
      awaiting_ = Awaiting::bodyRest;
      return Outcome::waiting;
    }
  }
  awaiting_ = Awaiting::nextRequest;
  stream_.SetLimits(Clock::time_point::max(), limits_.BodyTimeout);
  return Outcome::served;
}

// A new request has begun: from its first byte, the header has
// HeaderTimeout to arrive whole.
void Conn::startRequest() {
  bodyRead_ = 0;
  bodyFailure_ = nullptr;
  parser_.emplace();
  framingStatus_ = 0;
  framingReason_.clear();
  onWire_ = false;
  awaiting_ = Awaiting::headerRest;
  waitDeadline_ = after(limits_.HeaderTimeout);
}

Conn::Outcome Conn::readHeader() {
  boost::system::error_code ec;
  http::read_header(stream_, in_, *parser_, ec);
  if (ec == asio::error::would_block) return Outcome::waiting;
  if (ec == http::error::need_buffer) ec = {};  // body bytes arrived with the header
  if (ec) {
    static const auto& httpCategory = http::make_error_code(http::error::bad_target).category();
    if (ec == http::error::header_limit) {
      replyAndClose(431, "");
    } else if (ec.category() == httpCategory && ec != http::error::end_of_stream &&
               ec != http::error::partial_message) {
      replyAndClose(400, "");
    }
    return Outcome::ended;
  }
  return Outcome::served;
}

// The bytes of a small declared body still to come before its handler runs;
// 0 for any other body, and for one whose client waits to be told to go on.
std::size_t Conn::smallBodyMissing() const {
  const auto length = parser_->content_length();
  if (!length || *length == 0 || *length > kWaitedBody || parser_->is_done()) return 0;
  if (limits_.MaxBody > 0 && *length > static_cast<std::uint64_t>(limits_.MaxBody)) return 0;
  if (parser_->get().find(http::field::expect) != parser_->get().end()) return 0;
  return *length > in_.size() ? static_cast<std::size_t>(*length) - in_.size() : 0;
}

// Reads up to `wanted` more bytes into the input buffer, as far as they
// have arrived, and tells how many did; none when the stream failed (the
// client went away), which the handler's read of the body then meets.
std::optional<std::size_t> Conn::takeArrived(std::size_t wanted) {
  std::size_t taken = 0;
  boost::system::error_code ec;
  while (taken < wanted) {
    const std::size_t got = stream_.read_some(in_.prepare(wanted - taken), ec);
    in_.commit(got);
    taken += got;
    if (ec == asio::error::would_block) break;
    if (ec) return std::nullopt;
  }
  return taken;
}

// Fills req from the header just read and checks what must hold before a
// handler runs; false when the request has been refused and the connection
// must end.
bool Conn::admitRequest(Request& req) {
  req.SetRemoteAddr(remote_);
  if (const auto refusal = ToRequest(*parser_, req)) {
    replyAndClose(refusal.status, refusal.reason);
    return false;
  }
  const unsigned version = parser_->get().version();
  expectContinue_ = continueSent_ = responseStarted_ = false;
  if (auto len = parser_->content_length();
      len && limits_.MaxBody > 0 && *len > static_cast<std::uint64_t>(limits_.MaxBody)) {
    refuseBody(req);
    return false;
  }
  if (parser_->chunked() && firstChunkMalformed()) {
    replyAndClose(400, "malformed chunked encoding");
    return false;
  }
  if (auto expect = req.Header("Expect"); !expect.empty()) {
    if (!sys::EqualFold(expect, "100-continue")) {
      replyAndClose(417, "");
      return false;
    }
    expectContinue_ = version >= 11 && !parser_->is_done();
  }
  return true;
}

std::size_t Conn::readBody(char* buf, std::size_t n) {
  if (bodyFailure_) std::rethrow_exception(bodyFailure_);
  try {
    return readBodyOnce(buf, n);
  } catch (const Failure&) {
    bodyFailure_ = std::current_exception();
    throw;
  }
}

inline std::size_t Conn::readBodyOnce(char* buf, std::size_t n) {
  if (!parser_ || parser_->is_done() || n == 0) return 0;
  if (expectContinue_ && !continueSent_ && !responseStarted_) {
    continueSent_ = true;
    writeAll("HTTP/1.1 100 Continue\r\n\r\n");
  }
  while (true) {
    auto& body = parser_->get().body();
    body.data = buf;
    body.size = n;
    boost::system::error_code ec;
    http::read_some(stream_, in_, *parser_, ec);
    std::size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    bodyRead_ += got;
    if (limits_.MaxBody > 0 && bodyRead_ > static_cast<std::uint64_t>(limits_.MaxBody)) {
      // Answered like a declared length over the limit, unless the handler
      // answers it itself.
      framingStatus_ = 413;
      throw BodyTooLarge("http: request body too large");
    }
    if (ec && ec != http::error::need_buffer) {
      if (got > 0) return got;
      if (ec == http::error::partial_message || ec == asio::error::eof) throw Failure("unexpected EOF");
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        framingStatus_ = 431;
        throw Failure("http: request trailers too large");
      }
      const std::string failure = "http: body read: " + lowerFirst(ec.message());
      if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
        // The body's framing is broken: where this request ends is unknown.
        framingStatus_ = 400;
        framingReason_ = failure;
      }
      throw Failure(failure);
    }
    if (got > 0 || parser_->is_done()) return got;
  }
}

// The first chunk's size line, when it has arrived with the header, is
// checked before a handler runs: a size that is no hexadecimal number, or
// one past 64 bits, leaves the request's end unknown.
bool Conn::firstChunkMalformed() const {
  const auto data = in_.data();
  const std::string_view buffered(static_cast<const char*>(data.data()), data.size());
  const std::size_t eol = buffered.find('\n');
  if (eol == std::string_view::npos) return false;  // not here yet: the body read checks it
  const std::string_view size = sys::TrimSpace(buffered.substr(0, eol).substr(0, buffered.find(';')));
  const std::size_t digits = size.find_first_not_of('0');
  const std::size_t significant = digits == std::string_view::npos ? 1 : size.size() - digits;
  return size.empty() || significant > 16 ||
         size.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos;
}

void Conn::drainBody() {
  if (!parser_ || parser_->is_done()) return;
  std::array<char, 16 * 1024> scratch;
  std::size_t drained = 0;
  while (!parser_->is_done() && drained <= kMaxDrain) {
    std::size_t got = readBody(scratch.data(), scratch.size());
    if (got == 0 && !parser_->is_done()) break;
    drained += got;
  }
}

// The handler answered without reading all of the body: the rest is read
// (up to kMaxDrain) before the answer leaves, so that a body whose framing
// turns out broken (an overflowing chunk size, trailers past their limit)
// is answered as such, as when the handler reads it. False when the
// framing's answer is due instead.
bool Conn::drainBeforeAnswer() {
  if (onWire_ || parser_->is_done() || (expectContinue_ && !continueSent_)) return true;
  try {
    drainBody();
  } catch (const Failure&) {
    // A framing failure is answered by the caller; any other (the client
    // went away) ends the connection after the answer.
  }
  return framingStatus_ == 0;
}

// Answers a request whose declared body is over the limit, then reads and
// drops what the client still sends for a moment, so that closing does not
// reset the connection before the client has read the answer.
void Conn::refuseBody(const Request& req) {
  ConnWriter w(*this, req, false);
  Error(w, "Request Entity Too Large", 413);
  w.Finish();
  ::shutdown(sock_.Get(), SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  std::array<char, 16 * 1024> scratch;
  std::size_t dropped = 0;
  while (dropped <= kMaxDrain && waitReadable(sock_.Get(), deadline)) {
    ssize_t n = ::recv(sock_.Get(), scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace net::detail
