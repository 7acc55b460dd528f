/*
 * RandomBytes hands out bytes from a per-thread 512-byte buffer that fill refills from getrandom,
 * zeroing each byte once it has been copied out. RandomUnit draws from a per-thread mt19937_64
 * seeded once with 32 bytes from the same fill.
 */
#include "zub/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <random>

#include "tov/tov.h"

namespace zub {

namespace {

void fill(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    // Interrupted calls are retried, and short reads continue from where they stopped.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw tov::Errorf("getrandom: %s", std::strerror(errno));
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

struct Buffer {
  std::uint8_t bytes[512];
  // Starts out "fully used", so the first call refills the buffer.
  std::size_t used = sizeof bytes;
};

}  // namespace

void RandomBytes(std::uint8_t* out, std::size_t n) {
  thread_local Buffer buf;
  while (n > 0) {
    if (buf.used == sizeof buf.bytes) {
      fill(buf.bytes, sizeof buf.bytes);
      buf.used = 0;
    }
    // A request larger than what remains is served across several refills.
    const std::size_t take = std::min(n, sizeof buf.bytes - buf.used);
    std::memcpy(out, buf.bytes + buf.used, take);
    // Bytes handed out are not kept around.
    std::memset(buf.bytes + buf.used, 0, take);
    buf.used += take;
    out += take;
    n -= take;
  }
}

double RandomUnit() {
  thread_local std::mt19937_64 gen = [] {
    std::uint32_t seed[8];
    fill(reinterpret_cast<std::uint8_t*>(seed), sizeof seed);
    std::seed_seq seq(std::begin(seed), std::end(seed));
    return std::mt19937_64(seq);
  }();
  // The top 53 bits scaled by 2^-53 reach at most (2^53-1)/2^53, so 1.0 is never returned.
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

}  // namespace zub
