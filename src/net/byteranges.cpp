/*
 * Builds multipart/byteranges bodies with a random boundary chosen once in the constructor, so
 * ContentType, Length and Write all use the same boundary and Length matches what Write emits.
 * Every part header except the first starts with CRLF, and the closing delimiter brings its own
 * leading CRLF.
 */
#include "net/byteranges.h"

#include <random>
#include <utility>

namespace net {
namespace {

std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  // Sixty hex digits, each taken from the low four bits of one random_device draw.
  for (int i = 0; i < 60; ++i) b.push_back(kHex[rd() & 15]);
  return b;
}

}  // namespace

MultipartRanges::MultipartRanges(const std::vector<ByteRange>& ranges, std::string contentType,
                                 std::uint64_t size)
    : ranges_(ranges), contentType_(std::move(contentType)), size_(size), boundary_(randomBoundary()) {}

std::string MultipartRanges::ContentType() const {
  return "multipart/byteranges; boundary=" + boundary_;
}

std::string MultipartRanges::partHeader(std::size_t i) const {
  std::string h = i == 0 ? "" : "\r\n";
  h += "--" + boundary_ + "\r\nContent-Range: " + ranges_[i].ContentRange(size_) +
       "\r\nContent-Type: " + contentType_ + "\r\n\r\n";
  return h;
}

std::string MultipartRanges::closingDelimiter() const {
  return "\r\n--" + boundary_ + "--\r\n";
}

std::uint64_t MultipartRanges::Length() const {
  std::uint64_t length = closingDelimiter().size();
  for (std::size_t i = 0; i < ranges_.size(); ++i) length += partHeader(i).size() + ranges_[i].length;
  return length;
}

void MultipartRanges::Write(ResponseWriter& w, const Content& content) const {
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    w.Write(partHeader(i));
    content.CopyTo(w, ranges_[i].start, ranges_[i].length);
  }
  w.Write(closingDelimiter());
}

}  // namespace net
