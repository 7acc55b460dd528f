/*
 * Turns listen addresses into bound, listening TCP sockets and renders socket endpoints as text.
 * ListenTCP parses the address, then either picks a wildcard binding for an empty host (IPv6
 * dual-stack, else IPv4) or resolves a named host. It hands the result to bindAndListen, which
 * creates the socket, sets its options, binds and listens. Failures are thrown as Failure texts
 * beginning "listen tcp <addr>:". PeerText and LocalText share addressText for formatting, and
 * LocalPort reads back the port actually bound.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/http.h"

namespace net::detail {
namespace {

// Formats as host:port and brackets IPv6 hosts. An IPv4-mapped IPv6 address prints as plain IPv4
// from its last four bytes, so peers of a dual-stack listener look the same as peers of an IPv4
// socket. Families other than these two give "unknown".
std::string addressText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(in6.sin6_port));
    }
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "unknown";
}

// A ready-to-bind address: len is the byte size bind must be given for the family in addr, and
// dualStack asks for IPV6_V6ONLY to be turned off.
struct Binding {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool dualStack = false;
};

// addr is used only in error texts, e.g. "listen tcp :80: bind: permission denied".
Fd bindAndListen(const Binding& b, const std::string& addr) {
  auto fail = [&](const char* op, int err) {
    throw Failure("listen tcp " + addr + ": " + op + ": " + ErrnoText(err));
  };
  Fd fd(::socket(b.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) fail("socket", errno);
  int one = 1, zero = 0;
  // Rebinding over connections in TIME_WAIT is fine; sharing the port with a
  // live listener is not (no SO_REUSEPORT).
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With V6ONLY off, the single IPv6 wildcard socket also accepts IPv4 connections.
  if (b.dualStack) ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&b.addr), b.len) != 0) fail("bind", errno);
  if (::listen(fd.Get(), SOMAXCONN) != 0) fail("listen", errno);
  return fd;
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Only an ASCII capital is lowered, so "Address already in use" becomes "address already in
  // use".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Fd ListenTCP(std::string_view addrView) {
  const std::string addr(addrView);
  // The last colon splits host from port, so colons inside a bracketed IPv6 host stay in the host.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) throw Failure("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string portText = addr.substr(colon + 1);
  char* end = nullptr;
  unsigned long port = std::strtoul(portText.c_str(), &end, 10);
  // Empty text, trailing junk or a value above 65535 is rejected. Port 0 passes, which lets the
  // system choose a port that LocalPort can then read back.
  if (portText.empty() || *end != '\0' || port > 65535)
    throw Failure("listen tcp " + addr + ": unknown port");

  if (host.empty()) {
    Binding v6;
    auto& in6 = reinterpret_cast<sockaddr_in6&>(v6.addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    in6.sin6_addr = in6addr_any;
    v6.len = sizeof in6;
    v6.dualStack = true;
    Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The probe socket only tests whether IPv6 sockets can be created; bindAndListen opens its
    // own.
    if (fd.Get() >= 0) {
      fd.Reset();
      return bindAndListen(v6, addr);
    }
    // No IPv6 on this host: all IPv4 interfaces.
    Binding v4;
    auto& in = reinterpret_cast<sockaddr_in&>(v4.addr);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    v4.len = sizeof in;
    return bindAndListen(v4, addr);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Only the first getaddrinfo result is bound, and any lookup error is reported as "no such
  // host".
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), portText.c_str(), &hints, &found) != 0 || !found) {
    throw Failure("listen tcp " + addr + ": lookup " + host + ": no such host");
  }
  Binding b;
  std::memcpy(&b.addr, found->ai_addr, found->ai_addrlen);
  b.len = found->ai_addrlen;
  ::freeaddrinfo(found);
  return bindAndListen(b, addr);
}

std::uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Returns 0 when getsockname fails or the family is neither IPv4 nor IPv6.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return 0;
}

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Empty when getpeername fails, e.g. for a socket that is not connected.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return addressText(ss);
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return addressText(ss);
}

}  // namespace net::detail
