// Internal: plain POSIX TCP sockets for the server (no public contract).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/fd.h"

namespace net::detail {

using Fd = sys::Fd;

// Binds and listens on addr (":port", "host:port", "[v6]:port"). Throws
// net::Failure "listen tcp <addr>: <op>: <system text>".
Fd ListenTCP(std::string_view addr);
std::uint16_t LocalPort(int fd);

// "ip:port" of a socket's peer or own end; IPv6 in brackets, IPv4-mapped
// addresses as IPv4.
std::string PeerText(int fd);
std::string LocalText(int fd);

// The system's text for an errno value, first letter in lower case
// ("address already in use").
std::string ErrnoText(int err);

}  // namespace net::detail
