#include "net/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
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
#include <system_error>
#include <thread>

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

// A blocking socket as the synchronous read stream the HTTP parser reads from.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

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
    while (true) {
      ssize_t got = ::readv(fd_, iov.data(), count);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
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

class ConnWriter;

class Conn {
 public:
  Conn(detail::Fd sock, std::shared_ptr<Handler> handler)
      : sock_(std::move(sock)), stream_(sock_.Get()), handler_(std::move(handler)) {}

  void Run();

  // Body access for SocketBody.
  std::size_t readBody(char* buf, std::size_t n);

  // Output for ConnWriter.
  void send(std::string_view bytes);
  void sendFile(int fd, std::uint64_t offset, std::uint64_t count);
  void flush();
  bool broken() const { return broken_; }

 private:
  friend class ConnWriter;
  bool serveOne();
  void replyAndClose(int status, std::string_view reason);
  bool framingRefused(const ConnWriter& w);
  void drainBody();
  [[noreturn]] void writeFailed(int err);
  void writeAll(std::string_view a, std::string_view b = {});

  detail::Fd sock_;
  SocketStream stream_;
  std::shared_ptr<Handler> handler_;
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

void Conn::sendFile(int fd, std::uint64_t offset, std::uint64_t count) {
  flush();
  off_t off = static_cast<off_t>(offset);
  const int sock = sock_.Get();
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
      ::poll(&p, 1, -1);
      continue;
    }
    if (n == 0) throw Failure("sendfile: unexpected end of file");
    writeFailed(errno);
  }
}

std::size_t Conn::readBody(char* buf, std::size_t n) {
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

// The body broke a framing bound while the handler read it: the framing's
// answer replaces whatever the handler made of the failed read, unless part
// of that reply is on the wire already. The connection ends either way.
bool Conn::framingRefused(const ConnWriter& w) {
  if (!w.Committed() && !broken_) replyAndClose(framingStatus_, "");
  return false;
}

// Serves one request; false when the connection must end.
bool Conn::serveOne() {
  parser_.emplace();
  framingStatus_ = 0;
  boost::system::error_code ec;
  http::read_header(stream_, in_, *parser_, ec);
  if (ec == http::error::need_buffer) ec = {};  // body bytes arrived with the header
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

void Conn::Run() {
  int one = 1;
  ::setsockopt(sock_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  remote_ = detail::PeerText(sock_.Get());
  local_ = detail::LocalText(sock_.Get());
  if (remote_.empty()) return;
  try {
    while (serveOne()) {
    }
  } catch (...) {
    // Failures of the socket itself end only this connection.
  }
  ::shutdown(sock_.Get(), SHUT_RDWR);
}

void ignoreSigpipe() {
  static std::once_flag once;
  // A peer that goes away during sendfile must not kill the process.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<Handler> handler;
  detail::Fd listener;
  std::string addr;
  std::atomic<bool> closed{false};
  std::atomic<int> listenFd{-1};
};

Server::Server(std::shared_ptr<Handler> handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
}

Server::~Server() {
  Close();
}

void Server::Listen(std::string_view addr) {
  ignoreSigpipe();
  impl_->addr = std::string(addr);
  impl_->listener = detail::ListenTCP(addr);
  impl_->listenFd = impl_->listener.Get();
}

std::uint16_t Server::Port() const {
  return detail::LocalPort(impl_->listener.Get());
}

void Server::Serve() {
  if (impl_->listener.Get() < 0) throw Failure("http: Server.Serve called before Listen");
  std::shared_ptr<Handler> handler = impl_->handler;
  if (!handler) handler = std::shared_ptr<Handler>(&DefaultRouter(), [](Handler*) {});
  auto backoff = std::chrono::milliseconds(0);
  while (!impl_->closed) {
    int fd = ::accept4(impl_->listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (impl_->closed) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      const int err = errno;
      // Running out of descriptors or a connection aborted before accept
      // passes; back off a little and go on.
      if (err == EMFILE || err == ENFILE || err == ECONNABORTED || err == EINTR || err == ENOBUFS ||
          err == ENOMEM || err == EAGAIN || err == EPROTO || err == EPERM) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      throw Failure("accept tcp " + impl_->addr + ": " + detail::ErrnoText(err));
    }
    backoff = std::chrono::milliseconds(0);
    // The thread owns its connection and ends with it.
    try {
      std::thread([sock = detail::Fd(fd), handler]() mutable {
        Conn conn(std::move(sock), handler);
        conn.Run();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: this connection is dropped (its descriptor
      // closes with the lambda), the server carries on.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void Server::Close() {
  if (impl_->closed.exchange(true)) return;
  int fd = impl_->listenFd.load();
  // Wakes a thread blocked in accept.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ListenAndServe(std::string_view addr, std::shared_ptr<Handler> handler) {
  Server server(std::move(handler));
  server.Listen(addr);
  server.Serve();
  throw Failure("http: Server closed");
}

}  // namespace net
