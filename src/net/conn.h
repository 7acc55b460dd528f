// Internal to the server: one connection with its HTTP machinery. conn.cpp
// runs its loop, reader.cpp reads its requests, response.cpp frames its
// answers through a ConnWriter (connwriter.h), sendfile.cpp sends files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/connection.h"
#include "net/framing.h"
#include "net/http.h"
#include "net/server.h"
#include "net/socket.h"
#include "net/socketstream.h"

namespace net::detail {

// Output is gathered up to this size before a write to the socket.
inline constexpr std::size_t kOutputBuffer = 16 * 1024;

inline bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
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

class Conn final : public Connection {
 public:
  Conn(Fd sock, std::shared_ptr<Handler> handler, const Limits& limits, LiveSlot slot)
      : sock_(std::move(sock)),
        stream_(sock_.Get()),
        handler_(std::move(handler)),
        limits_(limits),
        slot_(std::move(slot)) {}

  // Sets the socket up; false when the peer is gone already.
  bool Start();
  bool ServeReady() override;
  Clock::time_point WaitDeadline() const override { return waitDeadline_; }
  bool MidRequest() const override { return awaiting_ != Awaiting::nextRequest; }
  void ReleaseSlot() override { slot_.Release(); }
  const Admission* AdmittedBy() const override { return slot_.Of(); }
  int fd() const override { return sock_.Get(); }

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
    onWire_ = true;
    writeAll(pending, bytes);
  }
  void sendFile(int fd, std::uint64_t offset, std::uint64_t count);
  void flush() {
    if (out_.empty()) return;
    std::string pending = std::move(out_);
    out_.clear();
    onWire_ = true;
    writeAll(pending);
  }
  bool broken() const { return broken_; }

 private:
  friend class ConnWriter;
  enum class Outcome { served, waiting, ended };
  Outcome serveOne();
  Outcome readRequestStart();
  void startRequest();
  Outcome readHeader();
  std::size_t smallBodyMissing() const;
  std::optional<std::size_t> takeArrived(std::size_t wanted);
  bool admitRequest(Request& req);
  void replyAndClose(int status, std::string_view reason);
  void refuseBody(const Request& req);
  Outcome framingRefused(const Request& req);
  bool firstChunkMalformed() const;
  void drainBody();
  bool drainBeforeAnswer();
  [[noreturn]] void writeFailed(int err);
  void writeAll(std::string_view a, std::string_view b = {});

  Fd sock_;
  SocketStream stream_;
  std::shared_ptr<Handler> handler_;
  const Limits limits_;
  LiveSlot slot_;
  // What the connection waits for in the pool, and until when: the header
  // has its time from its first byte, a small declared body is waited for
  // while it keeps coming, and between requests the idle time runs.
  enum class Awaiting { nextRequest, headerRest, bodyRest };
  Awaiting awaiting_ = Awaiting::nextRequest;
  Clock::time_point waitDeadline_;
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
  std::string framingReason_;
  // Part of the current answer has gone to the socket (a 100 Continue does
  // not count): from then on it can no longer be replaced.
  bool onWire_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool responseStarted_ = false;
  std::string out_;
  bool broken_ = false;
};

// The bytes of a file range, read whole (sendfile.cpp).
std::string ReadFileRange(int fd, std::uint64_t offset, std::uint64_t count);

}  // namespace net::detail
