// Internal: what the server's files share (no public contract). One
// connection is a Conn: conn.cpp runs its loop, reader.cpp reads its requests,
// response.cpp frames its answers through a ConnWriter, sendfile.cpp sends
// files, pool.cpp keeps it between requests and hands it to a worker, and
// accept.cpp makes it. The
// small helpers that more than one of them calls on every request are inline
// here, so that the split into files costs no call on them.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/framing.h"
#include "net/http.h"
#include "net/server.h"
#include "net/socket.h"

namespace net::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Output is gathered up to this size before a write to the socket.
inline constexpr std::size_t kOutputBuffer = 16 * 1024;

using Clock = std::chrono::steady_clock;

// Milliseconds for poll: -1 waits for ever.
inline int pollMillis(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

inline Clock::time_point after(std::chrono::milliseconds d) {
  return d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
}

// True when fd turns readable (or hung up) before the deadline.
inline bool waitReadable(int fd, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, pollMillis(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the read that follows reports it
  }
}

inline bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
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

// Counts a connection as live for the life of the object, or until Release.
class LiveSlot {
 public:
  explicit LiveSlot(std::shared_ptr<std::atomic<std::int64_t>> live) : live_(std::move(live)) {}
  ~LiveSlot() { Release(); }
  LiveSlot(LiveSlot&& other) noexcept
      : live_(std::move(other.live_)), released_(other.released_.load(std::memory_order_relaxed)) {}
  LiveSlot(const LiveSlot&) = delete;
  LiveSlot& operator=(const LiveSlot&) = delete;
  LiveSlot& operator=(LiveSlot&&) = delete;

  // Gives the place up early, once; safe beside the owner's use of the
  // connection.
  void Release() {
    if (live_ && !released_.exchange(true, std::memory_order_relaxed))
      live_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> live_;
  std::atomic<bool> released_{false};
};

class ConnWriter;

class Conn {
 public:
  Conn(Fd sock, std::shared_ptr<Handler> handler, const Limits& limits, LiveSlot slot)
      : sock_(std::move(sock)),
        stream_(sock_.Get()),
        handler_(std::move(handler)),
        limits_(limits),
        slot_(std::move(slot)) {}

  // Sets the socket up; false when the peer is gone already.
  bool Start();
  // Serves, on the calling thread, the requests that have arrived (at least
  // one byte of the first must have). True when the connection waits for
  // its next request until IdleDeadline(); false when it has ended.
  bool ServeReady();
  Clock::time_point IdleDeadline() const { return idleDeadline_; }
  // The connection is being closed for idleness: its place under the
  // connection cap is free from now, before the worker that takes it up
  // again has closed it.
  void ReleaseSlot() { slot_.Release(); }
  int fd() const { return sock_.Get(); }

  // Body access for SocketBody.
  std::size_t readBody(char* buf, std::size_t n);
  // Defined in reader.cpp beside its one caller, readBody, into which it is
  // folded: a body read costs no extra call.
  [[gnu::always_inline]] inline std::size_t readBodyOnce(char* buf, std::size_t n);

  // Output for ConnWriter.
  void send(std::string_view bytes) {
    if (out_.size() + bytes.size() <= kOutputBuffer) {
      out_.append(bytes);
      return;
    }
    std::string pending = std::move(out_);
    out_.clear();
    writeAll(pending, bytes);
  }
  void sendFile(int fd, std::uint64_t offset, std::uint64_t count);
  void flush() {
    if (out_.empty()) return;
    std::string pending = std::move(out_);
    out_.clear();
    writeAll(pending);
  }
  bool broken() const { return broken_; }

 private:
  friend class ConnWriter;
  bool serveOne();
  bool readHeader();
  bool admitRequest(Request& req);
  void replyAndClose(int status, std::string_view reason);
  void refuseBody(const Request& req);
  bool framingRefused(const ConnWriter& w, const Request& req);
  void drainBody();
  [[noreturn]] void writeFailed(int err);
  void writeAll(std::string_view a, std::string_view b = {});

  Fd sock_;
  SocketStream stream_;
  std::shared_ptr<Handler> handler_;
  const Limits limits_;
  LiveSlot slot_;
  Clock::time_point idleDeadline_;
  std::uint64_t bodyRead_ = 0;
  // The first failure of a body read: later reads fail the same way without
  // handing the parser input it has already refused.
  std::exception_ptr bodyFailure_;
  std::string remote_, local_;
  // Bounded, so that a chunk header or trailer section without an end
  // cannot grow it without limit.
  boost::beast::flat_buffer in_{kMaxBufferedBytes};
  std::optional<RequestParser> parser_;
  // Set when the body's framing broke a bound while a handler read it: the
  // status the connection answers with instead of the handler's reply.
  int framingStatus_ = 0;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool responseStarted_ = false;
  std::string out_;
  bool broken_ = false;
};

// The response writer a handler gets: frames its answer with a status line,
// headers and a Content-Length or chunked body (response.cpp).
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
  void Write(std::string_view bytes) override;
  void WriteFile(int fd, std::uint64_t offset, std::uint64_t count) override;
  void Flush() override;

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

  void commit(bool handlerDone);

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

// The bytes of a file range, read whole (sendfile.cpp).
std::string ReadFileRange(int fd, std::uint64_t offset, std::uint64_t count);

// Keeps a connection without a thread until its next byte arrives (then a
// worker of the pool serves it) or `deadline` passes (then it is closed).
// Throws when the pool cannot be made (pool.cpp).
void Park(std::unique_ptr<Conn> conn, Clock::time_point deadline);

}  // namespace net::detail
