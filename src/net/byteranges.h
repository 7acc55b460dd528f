// multipart/byteranges bodies: several ranges of one content in one reply,
// each part with its Content-Range and Content-Type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/content.h"
#include "net/http.h"
#include "net/range.h"

namespace net {

class MultipartRanges {
 public:
  // ranges of a content of `size` bytes whose own type is contentType.
  MultipartRanges(const std::vector<ByteRange>& ranges, std::string contentType, std::uint64_t size);

  // "multipart/byteranges; boundary=..." with a fresh random boundary.
  std::string ContentType() const;
  // The length of the whole body, for Content-Length.
  std::uint64_t Length() const;
  // Writes the body: each part's header and bytes, then the closing line.
  void Write(ResponseWriter& w, const Content& content) const;

 private:
  std::string partHeader(std::size_t i) const;
  std::string closingDelimiter() const;

  const std::vector<ByteRange>& ranges_;
  const std::string contentType_;
  const std::uint64_t size_;
  const std::string boundary_;
};

}  // namespace net
