// NetRange: the trusted networks of a handler with access control. The list
// of networks comes from a procedure called once, at the first check, and is
// never refreshed. Loopback (127.0.0.0/8 and ::1/128) is trusted by every
// range, even an empty one. IPv4-mapped IPv6 addresses count as IPv4.
//
//   auto lan = std::make_shared<zub::NetRange>([] { return zub::ParseNets({"10.0.0.0/8"}); });
//   handler::GET()->WithAccessControl(lan, /*xff=*/true);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zub/handler/handler.h"

namespace zub {

// An IP address in 16-byte form; `v4` for IPv4 (stored as ::ffff:a.b.c.d).
struct IP {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;
};
// Dotted IPv4 or textual IPv6 (no zone, no brackets); none otherwise.
std::optional<IP> ParseIP(std::string_view text);

struct IPNet {
  IP ip;  // the network's address, masked
  int prefix = 0;
  bool Contains(const IP& addr) const;
};
// "a.b.c.d/n" or "v6/n"; none when malformed.
std::optional<IPNet> ParseCIDR(std::string_view text);
// The networks of the texts that parse; malformed ones are left out.
std::vector<IPNet> ParseNets(const std::vector<std::string>& texts);

class NetRange : public handler::TrustedRange {
 public:
  using Loader = std::function<std::vector<IPNet>()>;
  explicit NetRange(Loader get = nullptr) : get_(std::move(get)) {}

  // Whether one of the range's networks, or loopback, holds the address.
  bool Contains(const IP& addr) const;
  // The client is the first X-Forwarded-For element when xff is set and it
  // parses, else the host of the remote address (unparsable: untrusted).
  bool IsTrustedRequest(const net::Request& r, bool xff) const override;

 private:
  Loader get_;
  mutable std::vector<IPNet> rng_;
  mutable std::once_flag init_;
};

}  // namespace zub
