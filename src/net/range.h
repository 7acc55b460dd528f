// Byte ranges of a "Range: bytes=..." request header, measured against the
// size of what is served. Only ranges worth sending come back: a request for
// more than 16 ranges, for ranges that overlap, or for more bytes in all than
// the whole holds, is answered with the whole (an empty list), so a small
// request can never make a reply much larger than the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace net {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  // "bytes 0-4/10"
  std::string ContentRange(std::uint64_t size) const;
};

struct RangeRequest {
  // Empty: send the whole. Otherwise in the order asked for, each inside
  // the size and not empty.
  std::vector<ByteRange> ranges;
  // Set when the header cannot be honoured: "invalid range" (malformed) or
  // "invalid range: failed to overlap" (no range inside the size).
  std::string error;
  bool noOverlap = false;
};

// The most ranges one request gets; beyond it, the whole.
inline constexpr std::size_t kMaxRanges = 16;

// Parses header ("" when the request has none) against size.
RangeRequest ParseRange(std::string_view header, std::uint64_t size);

}  // namespace net
