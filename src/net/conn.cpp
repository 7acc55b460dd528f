// The per-connection loop: a connection serves the requests it has on the
// worker that took it (pool.cpp), hands each to the handler with a body to
// read and a writer to answer with, and ends or goes back to the pool when it
// has nothing more to read, or only part of a request's start.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "net/connwriter.h"
#include "net/socket.h"

namespace net::detail {

bool Conn::Start() {
  int one = 1;
  ::setsockopt(sock_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (limits_.BodyTimeout.count() > 0) {
    // A blocking send that takes no byte for this long returns EAGAIN.
    const auto ms = limits_.BodyTimeout.count();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(sock_.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  remote_ = PeerText(sock_.Get());
  local_ = LocalText(sock_.Get());
  return !remote_.empty();
}

bool Conn::ServeReady() {
  try {
    do {
      switch (serveOne()) {
        case Outcome::ended:
          ::shutdown(sock_.Get(), SHUT_RDWR);
          return false;
        case Outcome::waiting:
          return true;  // for the rest of the request, until its deadline
        case Outcome::served:
          break;
      }
      // Bytes of the next request already read are served at once: a
      // wake-up may never come for them.
    } while (in_.size() > 0);
  } catch (...) {
    // Failures of the socket itself end only this connection.
    return false;
  }
  waitDeadline_ = after(limits_.IdleTimeout);
  return true;
}

// The body broke a framing bound while the handler read it: the framing's
// answer replaces whatever the handler made of the failed read, unless part
// of that reply is on the wire already. The connection ends either way.
Conn::Outcome Conn::framingRefused(const Request& req) {
  if (onWire_ || broken_) return Outcome::ended;
  out_.clear();  // the handler's answer, as far as it went
  if (framingStatus_ == 413) {
    refuseBody(req);  // as a declared length over the limit is
  } else {
    replyAndClose(framingStatus_, framingReason_);
  }
  return Outcome::ended;
}

// Serves one request once its start has arrived: waiting when it has not
// yet, ended when the connection must end.
Conn::Outcome Conn::serveOne() {
  if (const Outcome start = readRequestStart(); start != Outcome::served) return start;
  Request req;
  if (!admitRequest(req)) return Outcome::ended;
  const std::string_view target = req.Target();

  auto body = std::make_shared<SocketBody>(*this);
  req.SetBody(body);
  ConnWriter w(*this, req, parser_->get().keep_alive());
  bool reuse = false;
  try {
    if (target == "*") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      handler_->ServeHTTP(w, req);
    }
    if (framingStatus_ != 0 || !drainBeforeAnswer()) return framingRefused(req);
    reuse = w.Finish();
    body->Detach();
    if (reuse) {
      // A client that was never told to continue sends no body.
      if (expectContinue_ && !continueSent_) return Outcome::ended;
      try {
        drainBody();
      } catch (const Failure&) {
        return Outcome::ended;  // a broken rest of the body ends the connection quietly
      }
      reuse = parser_->is_done();
    }
  } catch (const std::exception& e) {
    body->Detach();
    if (framingStatus_ != 0) return framingRefused(req);
    if (!broken_) {
      std::string line = "http: panic serving " + remote_ + ": " + e.what() + "\n";
      [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
    }
    return Outcome::ended;
  } catch (...) {
    body->Detach();
    if (!broken_) {
      std::string line = "http: panic serving " + remote_ + ": unknown exception\n";
      [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
    }
    return Outcome::ended;
  }
  return reuse ? Outcome::served : Outcome::ended;
}

std::unique_ptr<Connection> OpenConnection(Fd sock, std::shared_ptr<Handler> handler, const Limits& limits,
                                           LiveSlot slot) {
  auto conn = std::make_unique<Conn>(std::move(sock), std::move(handler), limits, std::move(slot));
  if (!conn->Start()) return nullptr;
  return conn;
}

}  // namespace net::detail
