#include "net/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
// GCC 12 misreads boost::optional inside Beast's parser as maybe-uninitialized
// when inlined with sanitizers on; the warning concerns the library's code only.
#if defined(__GNUC__) && !defined(__clang__)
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
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/date.h"
#include "net/fileserver.h"
#include "net/framing.h"
#include "net/router.h"
#include "net/sniff.h"
#include "net/socket.h"
#include "sys/text.h"

namespace net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Answers up to this size are sent with an exact Content-Length; a larger
// answer without one goes chunked.
constexpr std::size_t kBufferBeforeCommit = 4096;
// Output is gathered up to this size before a write to the socket.
constexpr std::size_t kOutputBuffer = 16 * 1024;
// An unread request body up to this size is drained so the connection can be
// reused; a larger rest closes it.
constexpr std::size_t kMaxDrain = 256 * 1024;
// Files up to this size are read into the output buffer rather than sent
// with sendfile.
constexpr std::uint64_t kSmallFile = 8 * 1024;
// One sendfile call moves at most this much, so a large download does not
// hold the socket for long stretches.
constexpr std::size_t kSendfileChunk = 2 * 1024 * 1024;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// True when a comma-separated header value lists the token.
bool hasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& v : values) {
    std::size_t start = 0;
    while (start <= v.size()) {
      std::size_t comma = v.find(',', start);
      std::string_view item = std::string_view(v).substr(start, comma - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (equalFold(item, token)) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

using Clock = std::chrono::steady_clock;

// Milliseconds for poll: -1 waits for ever.
int pollMillis(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

Clock::time_point after(std::chrono::milliseconds d) {
  return d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
}

// True when fd turns readable (or hung up) before the deadline.
bool waitReadable(int fd, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, pollMillis(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the read that follows reports it
  }
}

// A blocking socket as the synchronous read stream the HTTP parser reads from.
// Reads wait at most until the stream's deadline and at most `perRead` for
// each piece; a wait that runs out fails with timed_out.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  void SetLimits(Clock::time_point deadline, std::chrono::milliseconds perRead) {
    deadline_ = deadline;
    perRead_ = perRead;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, 8> iov;
    int count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < 8; ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) iov[static_cast<std::size_t>(count++)] = iovec{b.data(), b.size()};
    }
    ec = {};
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = static_cast<std::size_t>(count);
    while (true) {
      // Try first, wait only when nothing is there: no poll on the fast path.
      ssize_t got = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitReadable(fd_, std::min(deadline_, after(perRead_)))) {
          ec = asio::error::timed_out;
          return 0;
        }
        continue;
      }
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds perRead_{0};
};

// The Date header's text, formatted once per second per thread.
std::string currentDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cachedText;
  auto now = std::chrono::system_clock::now();
  std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cachedSecond) {
    cachedSecond = second;
    cachedText = FormatHTTPDate(now);
  }
  return cachedText;
}

class Conn;

// The request body straight from the socket, decoded by the parser.
class SocketBody : public BodyReader {
 public:
  explicit SocketBody(Conn& conn) : conn_(&conn) {}
  std::size_t Read(char* buf, std::size_t n) override;
  // The handler's turn is over: later reads fail.
  void Detach() { conn_ = nullptr; }

 private:
  Conn* conn_;
};

// Counts a connection as live for the life of the object.
class LiveSlot {
 public:
  explicit LiveSlot(std::shared_ptr<std::atomic<std::int64_t>> live) : live_(std::move(live)) {}
  ~LiveSlot() {
    if (live_) live_->fetch_sub(1, std::memory_order_relaxed);
  }
  LiveSlot(LiveSlot&&) = default;
  LiveSlot(const LiveSlot&) = delete;
  LiveSlot& operator=(const LiveSlot&) = delete;
  LiveSlot& operator=(LiveSlot&&) = delete;

 private:
  std::shared_ptr<std::atomic<std::int64_t>> live_;
};

class ConnWriter;

// A connection with nothing to read waits this long on its thread for the
// next request; after that it is parked and its thread ends.
constexpr auto kParkAfter = std::chrono::milliseconds(100);

class Conn {
 public:
  Conn(detail::Fd sock, std::shared_ptr<Handler> handler, const Limits& limits, LiveSlot slot)
      : sock_(std::move(sock)),
        stream_(sock_.Get()),
        handler_(std::move(handler)),
        limits_(limits),
        slot_(std::move(slot)) {}

  // Sets the socket up; false when the peer is gone already.
  bool Start();
  // Serves requests on the calling thread until the connection ends or is
  // parked.
  static void Serve(std::unique_ptr<Conn> self);
  // Serves on a new thread (the connection is dropped if there is none).
  static void ServeOnNewThread(std::unique_ptr<Conn> self);
  int fd() const { return sock_.Get(); }

  // Body access for SocketBody.
  std::size_t readBody(char* buf, std::size_t n);
  std::size_t readBodyOnce(char* buf, std::size_t n);

  // Output for ConnWriter.
  void send(std::string_view bytes);
  void sendFile(int fd, std::uint64_t offset, std::uint64_t count);
  void flush();
  bool broken() const { return broken_; }

 private:
  friend class ConnWriter;
  bool serveOne();
  void replyAndClose(int status, std::string_view reason);
  void refuseBody(const Request& req);
  bool framingRefused(const ConnWriter& w);
  void drainBody();
  [[noreturn]] void writeFailed(int err);
  void writeAll(std::string_view a, std::string_view b = {});

  detail::Fd sock_;
  SocketStream stream_;
  std::shared_ptr<Handler> handler_;
  const Limits limits_;
  LiveSlot slot_;
  // Set when serveOne ended because the connection is idle: it is parked
  // until idleDeadline_.
  bool park_ = false;
  Clock::time_point idleDeadline_;
  std::uint64_t bodyRead_ = 0;
  // The first failure of a body read: later reads fail the same way without
  // handing the parser input it has already refused.
  std::string bodyFailure_;
  std::string remote_, local_;
  // Bounded, so that a chunk header or trailer section without an end
  // cannot grow it without limit.
  boost::beast::flat_buffer in_{detail::kMaxBufferedBytes};
  std::optional<detail::RequestParser> parser_;
  // Set when the body's framing broke a bound while a handler read it: the
  // status the connection answers with instead of the handler's reply.
  int framingStatus_ = 0;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool responseStarted_ = false;
  std::string out_;
  bool broken_ = false;
};

std::size_t SocketBody::Read(char* buf, std::size_t n) {
  if (!conn_) throw Failure("http: invalid Read on closed Body");
  return conn_->readBody(buf, n);
}

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& conn, const Request& req, bool keepAlive)
      : conn_(conn), isHead_(req.Method() == "HEAD"), http10_(req.ProtoMinor() == 0), keepAlive_(keepAlive) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) throw Failure("invalid WriteHeader code " + std::to_string(status));
    status_ = status;
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long n = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && n >= 0) declared_ = n;
    }
  }

  void Write(std::string_view bytes) override {
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowedForStatus(status_) || bytes.empty()) return;
    checkLength(bytes.size());
    written_ += bytes.size();
    if (!committed_) {
      if (pending_.size() + bytes.size() <= kBufferBeforeCommit) {
        pending_.append(bytes);
        return;
      }
      commit(false);
    }
    sendBody(bytes);
  }

  void WriteFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowedForStatus(status_) || count == 0) return;
    checkLength(count);
    written_ += count;
    if (!committed_) commit(false);
    if (isHead_) return;
    if (count <= kSmallFile) {
      // Header and a small file leave in one write instead of a write and a
      // sendfile.
      std::string bytes(static_cast<std::size_t>(count), '\0');
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Failure(n < 0 ? std::string("read: ") + std::strerror(errno) : "unexpected EOF");
        done += static_cast<std::size_t>(n);
      }
      sendBody(bytes);
      return;
    }
    if (chunked_) conn_.send(hexSize(count) + "\r\n");
    conn_.sendFile(fd, offset, count);
    if (chunked_) conn_.send("\r\n");
  }

  void Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (!committed_) commit(false);
    conn_.flush();
  }

  // The handler returned: completes the answer. Returns whether the
  // connection may carry another request.
  bool Finish() {
    if (status_ == 0) WriteHeader(200);
    if (!committed_) commit(true);
    if (chunked_) conn_.send("0\r\n\r\n");
    conn_.flush();
    if (declared_ >= 0 && static_cast<std::int64_t>(written_) < declared_ && bodyAllowedForStatus(status_) &&
        !isHead_) {
      closeAfter_ = true;  // the client waits for bytes that never come
    }
    return !closeAfter_;
  }

  bool Committed() const { return committed_; }

 private:
  static std::string hexSize(std::uint64_t n) {
    char buf[24];
    int len = std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(n));
    return std::string(buf, static_cast<std::size_t>(len));
  }

  void checkLength(std::uint64_t more) {
    if (declared_ >= 0 && static_cast<std::int64_t>(written_ + more) > declared_) {
      throw Failure("http: wrote more than the declared Content-Length");
    }
  }

  void sendBody(std::string_view bytes) {
    if (isHead_ || bytes.empty()) return;
    if (chunked_) {
      conn_.send(hexSize(bytes.size()) + "\r\n");
      conn_.send(bytes);
      conn_.send("\r\n");
    } else {
      conn_.send(bytes);
    }
  }

  void commit(bool handlerDone) {
    committed_ = true;
    conn_.responseStarted_ = true;
    const bool bodyAllowed = bodyAllowedForStatus(status_);
    if (bodyAllowed && !header_.Has("Content-Type") && !pending_.empty()) {
      header_.Set("Content-Type", DetectContentType(pending_));
    }
    if (!bodyAllowed || (status_ >= 100 && status_ < 200) || status_ == 204) {
      if (status_ != 304) header_.Del("Content-Length");
      header_.Del("Transfer-Encoding");
    }
    const bool hasLength = header_.Has("Content-Length");
    if (handlerDone && bodyAllowed && !hasLength && (!isHead_ || !pending_.empty())) {
      header_.Set("Content-Length", std::to_string(pending_.size()));
      declared_ = static_cast<std::int64_t>(pending_.size());
    } else if (bodyAllowed && !hasLength && !isHead_) {
      if (http10_) {
        closeAfter_ = true;  // the end of the body is the end of the connection
      } else {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      }
    }
    if (hasToken(header_.Values("Connection"), "close")) closeAfter_ = true;
    if (!keepAlive_) closeAfter_ = true;
    if (!header_.Has("Date")) header_.Set("Date", currentDate());
    header_.Del("Connection");
    if (closeAfter_) {
      header_.Set("Connection", "close");
    } else if (http10_) {
      header_.Set("Connection", "keep-alive");
    }

    std::string head = "HTTP/1.1 " + std::to_string(status_) + " ";
    std::string_view text = StatusText(status_);
    head += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
    head += "\r\n";
    for (const auto& [name, values] : header_) {
      for (const auto& v : values) {
        head += name;
        head += ": ";
        head += sys::HeaderSafe(v);
        head += "\r\n";
      }
    }
    head += "\r\n";
    conn_.send(head);
    std::string pending = std::move(pending_);
    pending_.clear();
    sendBody(pending);
  }

  Conn& conn_;
  Headers header_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  const bool isHead_, http10_, keepAlive_;
  std::int64_t declared_ = -1;
  std::uint64_t written_ = 0;
  std::string pending_;
};

void Conn::writeFailed(int err) {
  broken_ = true;
  throw Failure("write tcp " + local_ + "->" + remote_ + ": write: " + detail::ErrnoText(err));
}

void Conn::writeAll(std::string_view a, std::string_view b) {
  if (broken_) throw Failure("write tcp " + local_ + "->" + remote_ + ": use of closed connection");
  std::array<iovec, 2> iov{iovec{const_cast<char*>(a.data()), a.size()},
                           iovec{const_cast<char*>(b.data()), b.size()}};
  std::size_t first = 0;
  while (first < iov.size()) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = iov.size() - first;
    ssize_t n = ::sendmsg(sock_.Get(), &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The send timeout ran out without a byte taken: the client stalled.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) writeFailed(ETIMEDOUT);
    if (n < 0) writeFailed(errno);
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
}

void Conn::send(std::string_view bytes) {
  if (out_.size() + bytes.size() <= kOutputBuffer) {
    out_.append(bytes);
    return;
  }
  std::string pending = std::move(out_);
  out_.clear();
  writeAll(pending, bytes);
}

void Conn::flush() {
  if (out_.empty()) return;
  std::string pending = std::move(out_);
  out_.clear();
  writeAll(pending);
}

// Holds a socket in non-blocking mode for its lifetime.
class NonBlocking {
 public:
  explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  int fd_;
  int flags_;
};

// Each sendfile step moves what the socket takes at that moment and the
// thread then waits for room, as event-driven servers send files, instead of
// sleeping inside the kernel until a whole step is queued.
void Conn::sendFile(int fd, std::uint64_t offset, std::uint64_t count) {
  flush();
  off_t off = static_cast<off_t>(offset);
  const int sock = sock_.Get();
  NonBlocking nonBlocking(sock);
  while (count > 0) {
    std::size_t want = count > kSendfileChunk ? kSendfileChunk : static_cast<std::size_t>(count);
    ssize_t n = ::sendfile(sock, fd, &off, want);
    if (n > 0) {
      count -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{sock, POLLOUT, 0};
      const int waitMs = limits_.BodyTimeout.count() > 0 ? static_cast<int>(limits_.BodyTimeout.count()) : -1;
      if (::poll(&p, 1, waitMs) == 0) writeFailed(ETIMEDOUT);
      continue;
    }
    if (n == 0) throw Failure("sendfile: unexpected end of file");
    writeFailed(errno);
  }
}

std::size_t Conn::readBody(char* buf, std::size_t n) {
  if (!bodyFailure_.empty()) throw Failure(bodyFailure_);
  try {
    return readBodyOnce(buf, n);
  } catch (const Failure& e) {
    bodyFailure_ = e.what();
    throw;
  }
}

std::size_t Conn::readBodyOnce(char* buf, std::size_t n) {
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
      throw Failure("http: request body too large");
    }
    if (ec && ec != http::error::need_buffer) {
      if (got > 0) return got;
      if (ec == http::error::partial_message || ec == asio::error::eof) throw Failure("unexpected EOF");
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        framingStatus_ = 431;
        throw Failure("http: request trailers too large");
      }
      throw Failure("http: body read: " + lowerFirst(ec.message()));
    }
    if (got > 0 || parser_->is_done()) return got;
  }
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

void Conn::replyAndClose(int status, std::string_view reason) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  std::string body = (reason.empty() ? text : text + ": " + std::string(reason)) + "\n";
  std::string msg = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  try {
    writeAll(msg);
  } catch (const Failure&) {
    // The client is gone already.
  }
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

// The body broke a framing bound while the handler read it: the framing's
// answer replaces whatever the handler made of the failed read, unless part
// of that reply is on the wire already. The connection ends either way.
bool Conn::framingRefused(const ConnWriter& w) {
  if (!w.Committed() && !broken_) replyAndClose(framingStatus_, "");
  return false;
}

// Serves one request; false when the connection must end.
bool Conn::serveOne() {
  // A connection between requests may wait IdleTimeout for the next one;
  // from its first byte, the header has HeaderTimeout to arrive whole.
  if (in_.size() == 0) {
    const auto idleDeadline = after(limits_.IdleTimeout);
    if (!waitReadable(sock_.Get(), std::min(idleDeadline, Clock::now() + kParkAfter))) {
      park_ = Clock::now() < idleDeadline;
      idleDeadline_ = idleDeadline;
      return false;
    }
  }
  stream_.SetLimits(after(limits_.HeaderTimeout), limits_.HeaderTimeout);
  bodyRead_ = 0;
  bodyFailure_.clear();
  parser_.emplace();
  framingStatus_ = 0;
  boost::system::error_code ec;
  http::read_header(stream_, in_, *parser_, ec);
  if (ec == http::error::need_buffer) ec = {};  // body bytes arrived with the header
  stream_.SetLimits(Clock::time_point::max(), limits_.BodyTimeout);
  if (ec) {
    static const auto& httpCategory = http::make_error_code(http::error::bad_target).category();
    if (ec == http::error::header_limit) {
      replyAndClose(431, "");
    } else if (ec.category() == httpCategory && ec != http::error::end_of_stream &&
               ec != http::error::partial_message) {
      replyAndClose(400, "");
    }
    return false;
  }
  auto& msg = parser_->get();
  Request req;
  req.SetRemoteAddr(remote_);
  if (const auto refusal = detail::ToRequest(*parser_, req)) {
    replyAndClose(refusal.status, refusal.reason);
    return false;
  }
  const unsigned version = msg.version();
  const std::string_view target = req.Target();
  expectContinue_ = continueSent_ = responseStarted_ = false;
  if (auto len = parser_->content_length();
      len && limits_.MaxBody > 0 && *len > static_cast<std::uint64_t>(limits_.MaxBody)) {
    refuseBody(req);
    return false;
  }
  if (auto expect = req.Header("Expect"); !expect.empty()) {
    if (!equalFold(expect, "100-continue")) {
      replyAndClose(417, "");
      return false;
    }
    expectContinue_ = version >= 11 && !parser_->is_done();
  }

  auto body = std::make_shared<SocketBody>(*this);
  req.SetBody(body);
  ConnWriter w(*this, req, msg.keep_alive());
  bool reuse = false;
  try {
    if (target == "*") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      handler_->ServeHTTP(w, req);
    }
    if (framingStatus_ != 0) return framingRefused(w);
    reuse = w.Finish();
    body->Detach();
    if (reuse) {
      // A client that was never told to continue sends no body.
      if (expectContinue_ && !continueSent_) return false;
      try {
        drainBody();
      } catch (const Failure&) {
        return false;  // a broken rest of the body ends the connection quietly
      }
      reuse = parser_->is_done();
    }
  } catch (const std::exception& e) {
    body->Detach();
    if (framingStatus_ != 0) return framingRefused(w);
    if (!broken_) {
      std::string line = "http: panic serving " + remote_ + ": " + e.what() + "\n";
      [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
    }
    return false;
  } catch (...) {
    body->Detach();
    if (!broken_) {
      std::string line = "http: panic serving " + remote_ + ": unknown exception\n";
      [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
    }
    return false;
  }
  return reuse;
}

// Idle connections hold no thread: they wait here, in one epoll set watched
// by one thread for the whole process, until a byte (or the end) arrives and
// a new thread takes them up, or until their idle time runs out and they are
// closed. Parked connections still count as live.
class Parking {
 public:
  static Parking& Get() {
    static Parking* parking = new Parking();  // lives as long as the process
    return *parking;
  }

  void Park(std::unique_ptr<Conn> conn, Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    Conn* c = conn.get();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = c;
    if (::epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, c->fd(), &ev) != 0) return;  // closes it
    parked_.emplace(c, deadline);
    byDeadline_.emplace(deadline, c);
    conn.release();
  }

 private:
  Parking() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epfd_.Get() < 0) throw Failure("epoll_create1: " + detail::ErrnoText(errno));
    std::thread([this] { loop(); }).detach();
  }

  // Takes a connection out of the set; the caller owns it.
  std::unique_ptr<Conn> take(Conn* c) {
    auto it = parked_.find(c);
    if (it == parked_.end()) return nullptr;
    byDeadline_.erase({it->second, c});
    parked_.erase(it);
    ::epoll_ctl(epfd_.Get(), EPOLL_CTL_DEL, c->fd(), nullptr);
    return std::unique_ptr<Conn>(c);
  }

  void loop() {
    std::array<epoll_event, 256> events;
    while (true) {
      // New parkers may bring earlier deadlines: look again at least this often.
      int n = ::epoll_wait(epfd_.Get(), events.data(), static_cast<int>(events.size()), 100);
      std::vector<std::unique_ptr<Conn>> ready, expired;
      {
        std::lock_guard lock(mu_);
        for (int i = 0; i < n; ++i) {
          if (auto c = take(static_cast<Conn*>(events[static_cast<std::size_t>(i)].data.ptr))) {
            ready.push_back(std::move(c));
          }
        }
        const auto now = Clock::now();
        while (!byDeadline_.empty() && byDeadline_.begin()->first <= now) {
          expired.push_back(take(byDeadline_.begin()->second));
        }
      }
      for (auto& c : ready) Conn::ServeOnNewThread(std::move(c));
      // The expired ones close as they go out of scope, outside the lock.
    }
  }

  detail::Fd epfd_;
  std::mutex mu_;
  std::unordered_map<Conn*, Clock::time_point> parked_;  // owned; guarded by mu_
  std::set<std::pair<Clock::time_point, Conn*>> byDeadline_;
};

void Conn::Serve(std::unique_ptr<Conn> self) {
  try {
    while (self->serveOne()) {
    }
  } catch (...) {
    // Failures of the socket itself end only this connection.
    self->park_ = false;
  }
  if (self->park_) {
    self->park_ = false;
    const auto deadline = self->idleDeadline_;
    try {
      Parking::Get().Park(std::move(self), deadline);
    } catch (const std::exception&) {
      // No parking to be had (no epoll set): the connection closes.
    }
    return;
  }
  ::shutdown(self->sock_.Get(), SHUT_RDWR);
}

void Conn::ServeOnNewThread(std::unique_ptr<Conn> self) {
  try {
    std::thread([conn = std::move(self)]() mutable { Serve(std::move(conn)); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the connection is dropped (closed with the
    // lambda), the server carries on.
  }
}

bool Conn::Start() {
  int one = 1;
  ::setsockopt(sock_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (limits_.BodyTimeout.count() > 0) {
    // A blocking send that takes no byte for this long returns EAGAIN.
    const auto ms = limits_.BodyTimeout.count();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(sock_.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  remote_ = detail::PeerText(sock_.Get());
  local_ = detail::LocalText(sock_.Get());
  return !remote_.empty();
}

void ignoreSigpipe() {
  static std::once_flag once;
  // A peer that goes away during sendfile must not kill the process.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The soft descriptor limit raised to the hard one; returns the limit now in
// force.
std::uint64_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint32_t>::max() : lim.rlim_cur;
}

// Connections refused over the cap: the 503 is written at once, then each
// is read from and dropped for a moment before it is closed, so that the
// client reads the answer instead of a reset. The accepting thread keeps
// them; no thread per refused connection.
class Refused {
 public:
  static constexpr std::size_t kMaxHeld = 64;
  static constexpr auto kLinger = std::chrono::seconds(2);

  void Add(detail::Fd fd) {
    static constexpr std::string_view answer =
        "HTTP/1.1 503 Service Unavailable\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Retry-After: 1\r\n"
        "Connection: close\r\n"
        "Content-Length: 20\r\n\r\n"
        "Service Unavailable\n";
    [[maybe_unused]] auto n = ::send(fd.Get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd.Get(), SHUT_WR);
    if (held_.size() >= kMaxHeld) return;  // closes now
    held_.push_back({std::move(fd), Clock::now() + kLinger});
  }

  // Poll entries for the held connections, after `out`'s first.
  void AppendPoll(std::vector<pollfd>& out) const {
    for (const auto& h : held_) out.push_back(pollfd{h.fd.Get(), POLLIN, 0});
  }

  // The earliest moment one of them must be closed.
  Clock::time_point NextDeadline() const {
    auto next = Clock::time_point::max();
    for (const auto& h : held_) next = std::min(next, h.closeAt);
    return next;
  }

  // Drops what arrived on the held connections (polled from index `first`
  // of `polled`) and closes those that ended or whose time is up.
  void Service(const std::vector<pollfd>& polled, std::size_t first) {
    const auto now = Clock::now();
    std::vector<Held> keep;
    for (std::size_t i = 0; i < held_.size(); ++i) {
      bool done = now >= held_[i].closeAt;
      if (!done && polled[first + i].revents != 0) {
        char scratch[4096];
        ssize_t n;
        while ((n = ::recv(held_[i].fd.Get(), scratch, sizeof scratch, MSG_DONTWAIT)) > 0) {
        }
        done = n == 0 || (errno != EAGAIN && errno != EINTR);
      }
      if (!done) keep.push_back(std::move(held_[i]));
    }
    held_ = std::move(keep);
  }

 private:
  struct Held {
    detail::Fd fd;
    Clock::time_point closeAt;
  };
  std::vector<Held> held_;
};

}  // namespace

std::int64_t ConnectionCapFor(std::uint64_t descriptorLimit) {
  const auto limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(descriptorLimit, std::numeric_limits<std::uint32_t>::max()));
  const std::int64_t reserve = std::max<std::int64_t>(256, limit / 4);
  return std::max<std::int64_t>(16, limit - reserve);
}

struct Server::Impl {
  std::shared_ptr<Handler> handler;
  detail::Fd listener;
  std::string addr;
  Limits limits;
  // Shared with the connection threads, which may outlive the server.
  std::shared_ptr<std::atomic<std::int64_t>> live = std::make_shared<std::atomic<std::int64_t>>(0);
  std::atomic<bool> closed{false};
  std::atomic<int> listenFd{-1};
};

Server::Server(std::shared_ptr<Handler> handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
}

Server::~Server() {
  Close();
}

void Server::SetLimits(const Limits& limits) {
  impl_->limits = limits;
}

void Server::Listen(std::string_view addr) {
  ignoreSigpipe();
  const std::uint64_t descriptors = raiseDescriptorLimit();
  if (impl_->limits.MaxConnections <= 0) impl_->limits.MaxConnections = ConnectionCapFor(descriptors);
  impl_->addr = std::string(addr);
  impl_->listener = detail::ListenTCP(addr);
  // Accepting waits in poll beside the refused connections; accept itself
  // must never block.
  ::fcntl(impl_->listener.Get(), F_SETFL, ::fcntl(impl_->listener.Get(), F_GETFL) | O_NONBLOCK);
  impl_->listenFd = impl_->listener.Get();
}

std::uint16_t Server::Port() const {
  return detail::LocalPort(impl_->listener.Get());
}

std::int64_t Server::MaxConnections() const {
  return impl_->limits.MaxConnections;
}

std::int64_t Server::LiveConnections() const {
  return impl_->live->load(std::memory_order_relaxed);
}

void Server::Serve() {
  if (impl_->listener.Get() < 0) throw Failure("http: Server.Serve called before Listen");
  std::shared_ptr<Handler> handler = impl_->handler;
  if (!handler) handler = std::shared_ptr<Handler>(&DefaultRouter(), [](Handler*) {});
  const Limits limits = impl_->limits;
  auto live = impl_->live;
  Refused refused;
  std::vector<pollfd> polled;
  auto backoff = std::chrono::milliseconds(0);
  while (!impl_->closed) {
    polled.assign(1, pollfd{impl_->listener.Get(), POLLIN, 0});
    refused.AppendPoll(polled);
    if (::poll(polled.data(), polled.size(), pollMillis(refused.NextDeadline())) < 0 && errno != EINTR) {
      throw Failure("accept tcp " + impl_->addr + ": poll: " + detail::ErrnoText(errno));
    }
    refused.Service(polled, 1);
    if (polled[0].revents == 0 && !impl_->closed) continue;
    int fd = ::accept4(impl_->listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (impl_->closed) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      // Running out of descriptors or memory passes; back off a little and
      // go on.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO ||
          err == EPERM) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      throw Failure("accept tcp " + impl_->addr + ": " + detail::ErrnoText(err));
    }
    backoff = std::chrono::milliseconds(0);
    if (live->load(std::memory_order_relaxed) >= limits.MaxConnections) {
      refused.Add(detail::Fd(fd));
      continue;
    }
    live->fetch_add(1, std::memory_order_relaxed);
    auto conn = std::make_unique<Conn>(detail::Fd(fd), handler, limits, LiveSlot(live));
    // The thread owns its connection until it ends or is parked.
    if (conn->Start()) Conn::ServeOnNewThread(std::move(conn));
  }
}

void Server::Close() {
  if (impl_->closed.exchange(true)) return;
  int fd = impl_->listenFd.load();
  // Wakes a thread blocked in accept.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ListenAndServe(std::string_view addr, std::shared_ptr<Handler> handler, const Limits& limits) {
  Server server(std::move(handler));
  server.SetLimits(limits);
  server.Listen(addr);
  server.Serve();
  throw Failure("http: Server closed");
}

}  // namespace net
