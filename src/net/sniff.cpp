/*
 * Guesses a media type for a body from its first bytes, and maps file extensions to media types.
 * DetectContentType looks at no more than the first 512 bytes and tests signature groups in a
 * fixed order, returning the type of the first one that matches. The groups are HTML tags, an XML
 * declaration, exact prefixes, masked patterns and an MP4 box check. If none matches, it falls
 * back to text or binary by scanning for control bytes. The helpers keep no state; the only shared
 * data are the function-local static tables, which are built once on first use.
 */
#include "net/sniff.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "sys/text.h"

namespace net {
namespace {

// Only this many leading bytes are examined. A binary byte at offset 600 still leaves the verdict
// text, and an MP4 box that declares more than 512 bytes fails the size check in matchesMP4.
constexpr std::size_t kSniffLen = 512;

// Form feed counts as white space here; vertical tab does not.
bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

std::string_view skipWhitespace(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && isWhitespace(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

bool hasPrefix(std::string_view d, std::string_view p) {
  return d.substr(0, p.size()) == p;
}

// An HTML tag signature: case-insensitive after leading white space, followed
// by a space or '>'.
bool matchesHTML(std::string_view d, std::string_view sig) {
  d = skipWhitespace(d);
  // One byte past the signature must exist for the terminator test, so "<html" alone fails while
  // "<html>" passes.
  if (d.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    unsigned char s = static_cast<unsigned char>(sig[i]);
    // Clearing bit 0x20 turns an ASCII lower-case letter into upper case, e.g. 'h' (0x68) becomes
    // 'H' (0x48). It is applied only where the signature byte is an upper-case letter, so '<',
    // '!', '-' and digits compare exactly.
    if (s >= 'A' && s <= 'Z') b &= 0xDF;
    if (b != s) return false;
  }
  unsigned char end = static_cast<unsigned char>(d[sig.size()]);
  return end == ' ' || end == '>';
}

// Bytes under a mask equal the pattern (mask 0xFF for exact, 0x00 to skip).
bool matchesMasked(std::string_view d, std::string_view pattern, std::string_view mask) {
  if (d.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool matchesMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // The first four bytes are read as a big-endian box size.
  std::uint32_t boxSize = static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
  // The whole box must lie within the examined bytes and be a multiple of four long, so each step
  // below reads inside it. For example, size 24 checks offsets 8, 16 and 20, while a size of 0 or
  // 8 checks none and fails.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool isBinaryByte(unsigned char c) {
  // Bytes 0x00–0x08, 0x0B, 0x0E–0x1A and 0x1C–0x1F mark data as binary. Tab, line feed, form feed,
  // carriage return, 0x1B and every byte from 0x20 up, high bytes included, do not.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

using namespace std::string_view_literals;

// All entries give the same type, so their order does not change the result. "<B" does not claim
// "<br>", because the byte after "<B" must be a space or '>'; "<BR" then matches it.
constexpr std::array kHTMLSigs = {"<!DOCTYPE HTML"sv,
                                  "<HTML"sv,
                                  "<HEAD"sv,
                                  "<SCRIPT"sv,
                                  "<IFRAME"sv,
                                  "<H1"sv,
                                  "<DIV"sv,
                                  "<FONT"sv,
                                  "<TABLE"sv,
                                  "<A"sv,
                                  "<STYLE"sv,
                                  "<TITLE"sv,
                                  "<B"sv,
                                  "<BODY"sv,
                                  "<BR"sv,
                                  "<P"sv,
                                  "<!--"sv};

struct Exact {
  std::string_view sig;
  std::string_view type;
};

struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

}  // namespace

// The first matching group wins, so a body that starts with an HTML tag is HTML whatever follows.
// Empty data matches no signature and holds no binary byte, so it yields "text/plain;
// charset=utf-8".
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  for (auto sig : kHTMLSigs) {
    if (matchesHTML(data, sig)) return "text/html; charset=utf-8";
  }
  if (hasPrefix(skipWhitespace(data), "<?xml")) return "text/xml; charset=utf-8";
  // Entries holding a zero byte carry the sv suffix, because a plain literal converted to
  // string_view would end at its first zero byte.
  static constexpr std::array kExactBefore = {
      Exact{"%PDF-", "application/pdf"},
      Exact{"%!PS-Adobe-", "application/postscript"},
      Exact{"\xFE\xFF", "text/plain; charset=utf-16be"},
      Exact{"\xFF\xFE", "text/plain; charset=utf-16le"},
      Exact{"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      Exact{"\x00\x00\x01\x00"sv, "image/x-icon"},
      Exact{"\x00\x00\x02\x00"sv, "image/x-icon"},
      Exact{"BM", "image/bmp"},
      Exact{"GIF87a", "image/gif"},
      Exact{"GIF89a", "image/gif"},
  };
  for (const auto& e : kExactBefore) {
    if (hasPrefix(data, e.sig)) return std::string(e.type);
  }
  // Zero mask bytes skip the four bytes after the first four, so any value there matches.
  static constexpr std::array kMaskedImages = {
      Masked{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
             "image/webp"},
  };
  for (const auto& m : kMaskedImages) {
    if (matchesMasked(data, m.pattern, m.mask)) return std::string(m.type);
  }
  static constexpr std::array kExactImages = {
      Exact{"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      Exact{"\xFF\xD8\xFF", "image/jpeg"},
  };
  for (const auto& e : kExactImages) {
    if (hasPrefix(data, e.sig)) return std::string(e.type);
  }
  // Literals are split where a hex-digit letter follows an \x escape; otherwise the escape would
  // swallow that letter.
  static constexpr std::array kMaskedMedia = {
      Masked{"FORM\x00\x00\x00\x00"
             "AIFF"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      Masked{"ID3", "\xFF\xFF\xFF", "audio/mpeg"},
      Masked{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
      Masked{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
      Masked{"RIFF\x00\x00\x00\x00"
             "AVI "sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
      Masked{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
             "audio/wave"},
  };
  for (const auto& m : kMaskedMedia) {
    if (matchesMasked(data, m.pattern, m.mask)) return std::string(m.type);
  }
  if (matchesMP4(data)) return "video/mp4";
  static constexpr std::array kExactAfter = {
      Exact{"\x1A\x45\xDF\xA3", "video/webm"},
      Exact{"\x00\x01\x00\x00"sv, "font/ttf"},
      Exact{"OTTO", "font/otf"},
      Exact{"ttcf", "font/collection"},
      Exact{"wOFF", "font/woff"},
      Exact{"wOF2", "font/woff2"},
      Exact{"\x1F\x8B\x08", "application/x-gzip"},
      Exact{"PK\x03\x04", "application/zip"},
      Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      Exact{"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& e : kExactAfter) {
    if (hasPrefix(data, e.sig)) return std::string(e.type);
  }
  // This is reached only when no signature matched. A single binary byte anywhere in the examined
  // prefix makes the whole body octet-stream.
  bool binary = std::any_of(data.begin(), data.end(),
                            [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

std::string TypeByExtension(std::string_view ext) {
  static const std::unordered_map<std::string_view, std::string_view> kTypes = {
      {".7z", "application/x-7z-compressed"},
      {".avif", "image/avif"},
      {".bin", "application/octet-stream"},
      {".bmp", "image/bmp"},
      {".bz2", "application/x-bzip2"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".elf", "application/octet-stream"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".hex", "application/octet-stream"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".img", "application/octet-stream"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".log", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tgz", "application/gzip"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".uf2", "application/octet-stream"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".xz", "application/x-xz"},
      {".zip", "application/zip"},
  };
  // Keys are lower case with a leading dot, so "png" finds nothing. The exact lookup runs first,
  // and only a miss pays for the lowered copy.
  auto it = kTypes.find(ext);
  if (it != kTypes.end()) return std::string(it->second);
  it = kTypes.find(sys::AsciiLower(ext));
  // An unknown extension yields an empty string, not a default type.
  return it == kTypes.end() ? std::string() : std::string(it->second);
}

}  // namespace net
