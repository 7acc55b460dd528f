// Range headers against file sizes: the ranges that come back lie inside the
// size, are never empty, never overlap, are at most kMaxRanges, and add up
// to no more than the size. The first 8 bytes of the input are the size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "net/range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t len) {
  std::uint64_t size = 0;
  if (len >= sizeof size) {
    std::memcpy(&size, data, sizeof size);
    data += sizeof size;
    len -= sizeof size;
  }
  // Small sizes make the interesting edges (0, 1, just past the end) likely.
  if (size & 1) size = (size >> 1) % 64;
  const auto got = net::ParseRange(std::string_view(reinterpret_cast<const char*>(data), len), size);
  if (!got.error.empty() && !got.ranges.empty()) std::abort();
  if (got.ranges.size() > net::kMaxRanges) std::abort();
  std::uint64_t total = 0;
  for (const auto& r : got.ranges) {
    if (r.length == 0 || r.start >= size || r.length > size - r.start) std::abort();
    total += r.length;
    for (const auto& o : got.ranges) {
      if (&o != &r && o.start < r.start + r.length && r.start < o.start + o.length) std::abort();
    }
    (void)r.ContentRange(size);
  }
  if (total > size) std::abort();
  return 0;
}
