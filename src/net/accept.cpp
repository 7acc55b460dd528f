// Accepting connections: the Server of server.h listens, takes each new
// connection on its one accepting thread and hands it to the connection pool
// (pool.cpp). At the connection cap it closes the connection that has waited
// longest for a request to make room; when every connection is busy, or the
// client's address holds its limit already, it answers 503 itself and keeps
// the refused connection only long enough for the answer to be read.
#include "net/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "net/router.h"
#include "net/socket.h"

namespace net {
namespace {

using detail::Clock;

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

// A key of the peer's address alone (no port): its raw bytes.
std::string addressKey(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    return std::string(reinterpret_cast<const char*>(&in6), sizeof in6);
  }
  if (peer.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    return std::string(reinterpret_cast<const char*>(&in4), sizeof in4);
  }
  return {};
}

}  // namespace

namespace detail {

Admission::Verdict Admission::Admit(const std::string& address) {
  const std::lock_guard lock(mu_);
  const auto it = byAddress_.find(address);
  if (perAddress_ > 0 && it != byAddress_.end() && it->second >= perAddress_) return Verdict::addressFull;
  if (live_.load(std::memory_order_relaxed) >= cap_) return Verdict::full;
  ++byAddress_[address];
  live_.fetch_add(1, std::memory_order_relaxed);
  return Verdict::admitted;
}

void Admission::Leave(const std::string& address) {
  const std::lock_guard lock(mu_);
  if (const auto it = byAddress_.find(address); it != byAddress_.end() && --it->second <= 0)
    byAddress_.erase(it);
  live_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace detail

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
  std::uint64_t descriptorLimit = 0;
  // Shared with the connection threads, which may outlive the server.
  std::shared_ptr<detail::Admission> admission = std::make_shared<detail::Admission>();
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
  impl_->descriptorLimit = raiseDescriptorLimit();
  Limits& limits = impl_->limits;
  if (limits.MaxConnections <= 0) limits.MaxConnections = ConnectionCapFor(impl_->descriptorLimit);
  if (limits.MaxConnectionsPerAddress <= 0) {
    limits.MaxConnectionsPerAddress = std::max<std::int64_t>(1, limits.MaxConnections / 4);
  }
  impl_->admission->SetLimits(limits.MaxConnections, limits.MaxConnectionsPerAddress);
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

std::int64_t Server::MaxConnectionsPerAddress() const {
  return impl_->limits.MaxConnectionsPerAddress;
}

std::uint64_t Server::DescriptorLimit() const {
  return impl_->descriptorLimit;
}

std::int64_t Server::LiveConnections() const {
  return impl_->admission->Live();
}

void Server::Serve() {
  if (impl_->listener.Get() < 0) throw Failure("http: Server.Serve called before Listen");
  std::shared_ptr<Handler> handler = impl_->handler;
  if (!handler) handler = std::shared_ptr<Handler>(&DefaultRouter(), [](Handler*) {});
  const Limits limits = impl_->limits;
  auto admission = impl_->admission;
  Refused refused;
  std::vector<pollfd> polled;
  auto backoff = std::chrono::milliseconds(0);
  while (!impl_->closed) {
    polled.assign(1, pollfd{impl_->listener.Get(), POLLIN, 0});
    refused.AppendPoll(polled);
    if (::poll(polled.data(), polled.size(), detail::pollMillis(refused.NextDeadline())) < 0 &&
        errno != EINTR) {
      throw Failure("accept tcp " + impl_->addr + ": poll: " + detail::ErrnoText(errno));
    }
    refused.Service(polled, 1);
    if (polled[0].revents == 0 && !impl_->closed) continue;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(impl_->listener.Get(), reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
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
    std::string address = addressKey(peer);
    auto verdict = admission->Admit(address);
    if (verdict == detail::Admission::Verdict::full && detail::CloseOldestIdle(*admission)) {
      verdict = admission->Admit(address);
    }
    if (verdict != detail::Admission::Verdict::admitted) {
      refused.Add(detail::Fd(fd));
      continue;
    }
    auto conn = detail::OpenConnection(detail::Fd(fd), handler, limits,
                                       detail::LiveSlot(admission, std::move(address)));
    // The pool serves it once its first request begins to arrive.
    if (!conn) continue;
    try {
      detail::Park(std::move(conn), detail::after(limits.IdleTimeout));
    } catch (const std::exception&) {
      // No pool to be had: the connection closes, the server carries on.
    }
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
