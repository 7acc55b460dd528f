/*
 * Parses IPv4 and IPv6 addresses and CIDR networks into one 16-byte form and decides whether a
 * request comes from a trusted network. IPv4 is stored as IPv4-mapped IPv6 with a v4 flag, and an
 * IPv4 prefix counts bits from byte 12, so Contains only compares addresses of the same family.
 * NetRange checks loopback first and loads its own networks once, on the first check that gets
 * past loopback.
 */
#include "zub/netrange.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "net/http.h"
#include "sys/text.h"

namespace zub {

namespace {

constexpr std::array<std::uint8_t, 12> v4Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool isV4Mapped(const std::array<std::uint8_t, 16>& b) {
  return std::memcmp(b.data(), v4Prefix.data(), v4Prefix.size()) == 0;
}

const std::vector<IPNet>& loopback() {
  static const std::vector<IPNet> nets = ParseNets({"127.0.0.0/8", "::1/128"});
  return nets;
}

// Parsed when the program starts, as every range needs them.
[[maybe_unused]] const auto& loopbackAtStart = loopback();

// "host:port" or "[host]:port" to host; none when the form is wrong.
std::optional<std::string_view> splitHost(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return std::nullopt;
    return addr.substr(1, close - 1);
  }
  const auto colon = addr.rfind(':');
  // Without brackets exactly one colon is allowed, so bare IPv6 text such as "::1:80" is refused
  // rather than split.
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::nullopt;
  return addr.substr(0, colon);
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  // Longer text cannot be an address, and this check keeps room in buf for the terminating zero
  // that inet_pton needs.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  IP ip;
  in_addr v4{};
  if (::inet_pton(AF_INET, buf, &v4) == 1) {
    std::memcpy(ip.bytes.data(), v4Prefix.data(), v4Prefix.size());
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    ip.v4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  ip.v4 = isV4Mapped(ip.bytes);
  return ip;
}

bool IPNet::Contains(const IP& addr) const {
  if (addr.v4 != ip.v4) return false;
  const int offset = ip.v4 ? 12 : 0;
  int bits = prefix;
  // A prefix of 0 skips the loop, so such a network holds every address of its family.
  for (int i = offset; i < 16 && bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((addr.bytes[i] & mask) != ip.bytes[i]) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  const std::string_view bitsText = text.substr(slash + 1);
  int bits = -1;
  const auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // IPv4-mapped IPv6 text counts as IPv6 notation for the prefix length.
  const bool v4Text = text.substr(0, slash).find(':') == std::string_view::npos;
  const int maxBits = v4Text ? 32 : 128;
  if (ec != std::errc() || end != bitsText.data() + bitsText.size() || bitsText.empty() || bits < 0 ||
      bits > maxBits)
    return std::nullopt;
  IPNet net;
  net.ip = *ip;
  if (!v4Text && ip->v4) {
    if (bits < 96) net.ip.v4 = false;  // wider than the mapped block: an IPv6 network
  }
  net.prefix = net.ip.v4 && !v4Text ? bits - 96 : bits;
  const int offset = net.ip.v4 ? 12 : 0;
  int remaining = net.prefix;
  for (int i = offset; i < 16; ++i, remaining -= 8) {
    const std::uint8_t mask = remaining >= 8   ? 0xFF
                              : remaining <= 0 ? 0
                                               : static_cast<std::uint8_t>(0xFF << (8 - remaining));
    net.ip.bytes[i] &= mask;
  }
  return net;
}

std::vector<IPNet> ParseNets(const std::vector<std::string>& texts) {
  std::vector<IPNet> nets;
  for (const auto& t : texts) {
    if (auto n = ParseCIDR(t)) nets.push_back(*n);
  }
  return nets;
}

bool NetRange::Contains(const IP& addr) const {
  for (const auto& n : loopback()) {
    if (n.Contains(addr)) return true;
  }
  std::call_once(init_, [this] {
    // Without a loader the range holds loopback only.
    if (get_) rng_ = get_();
  });
  for (const auto& n : rng_) {
    if (n.Contains(addr)) return true;
  }
  return false;
}

bool NetRange::IsTrustedRequest(const net::Request& r, bool xff) const {
  std::optional<IP> client;
  if (xff) {
    // Only the first comma-separated element is tried; when the header is absent or that element
    // does not parse, the remote address is used instead.
    const std::string forwarded = r.Header("X-Forwarded-For");
    client = ParseIP(sys::Trim(std::string_view(forwarded).substr(0, forwarded.find(',')), " \t\r\n"));
  }
  if (!client) {
    const auto host = splitHost(r.RemoteAddr());
    if (!host) return false;
    client = ParseIP(*host);
    if (!client) return false;
  }
  return Contains(*client);
}

}  // namespace zub
