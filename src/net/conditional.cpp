/*
 * Evaluates conditional request headers against the writer's Etag header and a modification time
 * floored to whole seconds. Each check returns none when its header is absent or unusable, yes
 * when the condition holds and no when it fails. CheckPreconditions combines the checks, writes
 * 412 or 304 itself, and otherwise decides whether the Range header survives If-Range. The Etag is
 * read from the writer's headers, so it is compared only if set before these run.
 */
#include "net/conditional.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "sys/text.h"

namespace net {
namespace {

enum class Cond { none, yes, no };

bool isZeroTime(Time t) {
  // The default Time stands for an unknown modification time, and the date conditions are skipped
  // for it.
  return t == Time{};
}

Time seconds(Time t) {
  // HTTP dates carry whole seconds, so modtime is floored before comparing: 10:00:00.7 compares as
  // 10:00:00 and equals a date of 10:00:00.
  return std::chrono::floor<std::chrono::seconds>(t);
}

// Scans one entity tag at the start of s: the tag and the rest, or nullopt.
std::optional<std::pair<std::string, std::string_view>> scanETag(std::string_view s) {
  s = sys::TrimBlanks(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  // A tag needs its opening quote and at least one more character; for W/"abc", "x" the scan
  // returns W/"abc" and the rest , "x".
  if (s.size() < start + 2 || s[start] != '"') return std::nullopt;
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return std::make_pair(std::string(s.substr(0, i + 1)), s.substr(i + 1));
    // Inside the quotes only 0x21 and 0x23 upward are allowed, excluding 0x7f, so a space or
    // control character makes the tag invalid.
    if (c != 0x21 && (c < 0x23 || c == 0x7f)) return std::nullopt;
  }
  return std::nullopt;
}

bool strongMatch(std::string_view a, std::string_view b) {
  // Strong comparison: the tags are identical and neither carries the W/ prefix.
  return a == b && !a.empty() && a.front() == '"';
}
bool weakMatch(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  // Weak comparison ignores W/ on either side, so W/"a" matches "a".
  return strip(a) == strip(b);
}

// Walks a list of entity tags; `match` decides one tag.
// Walks a list of entity tags ("*" matches any); `match` decides one tag.
template <class F>
Cond checkETagList(std::string_view rest, F match) {
  while (true) {
    rest = sys::TrimBlanks(rest);
    if (rest.empty()) break;
    if (rest.front() == ',') {
      rest.remove_prefix(1);
      continue;
    }
    if (rest.front() == '*') return Cond::yes;
    auto tag = scanETag(rest);
    // An unparsable tag stops the scan, and the list counts as not matching.
    if (!tag) break;
    if (match(tag->first)) return Cond::yes;
    rest = tag->second;
  }
  return Cond::no;
}

Cond checkIfMatch(ResponseWriter& w, Request& r) {
  std::string im = r.Header("If-Match");
  if (im.empty()) return Cond::none;
  std::string etag = w.Header().Get("Etag");
  return checkETagList(im, [&](std::string_view t) { return strongMatch(t, etag); });
}

Cond checkIfNoneMatch(ResponseWriter& w, Request& r) {
  std::string inm = r.Header("If-None-Match");
  if (inm.empty()) return Cond::none;
  std::string etag = w.Header().Get("Etag");
  Cond c = checkETagList(inm, [&](std::string_view t) { return weakMatch(t, etag); });
  // A listed tag that matches makes the condition false.
  return c == Cond::yes ? Cond::no : Cond::yes;
}

Cond checkIfUnmodifiedSince(Request& r, Time modtime) {
  std::string ius = r.Header("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(modtime)) return Cond::none;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::none;
  // Holds when the resource is no newer than the client's date.
  return seconds(modtime) <= *t ? Cond::yes : Cond::no;
}

Cond checkIfModifiedSince(Request& r, Time modtime) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return Cond::none;
  std::string ims = r.Header("If-Modified-Since");
  if (ims.empty() || isZeroTime(modtime)) return Cond::none;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::none;
  // Fails, which leads to a 304, when the resource is not newer than the client's date.
  return seconds(modtime) <= *t ? Cond::no : Cond::yes;
}

Cond checkIfRange(ResponseWriter& w, Request& r, Time modtime) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return Cond::none;
  std::string ir = r.Header("If-Range");
  if (ir.empty()) return Cond::none;
  // A lone entity tag is compared strongly; anything else is taken as a date, which must equal
  // modtime exactly.
  if (auto tag = scanETag(ir); tag && sys::TrimBlanks(tag->second).empty()) {
    return strongMatch(tag->first, w.Header().Get("Etag")) ? Cond::yes : Cond::no;
  }
  if (isZeroTime(modtime)) return Cond::no;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::no;
  return seconds(modtime) == *t ? Cond::yes : Cond::no;
}

void writeNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

}  // namespace

void SetLastModified(ResponseWriter& w, Time modtime) {
  if (!isZeroTime(modtime)) w.Header().Set("Last-Modified", FormatHTTPDate(modtime));
}

// Evaluates the conditional headers; true when the answer is already written.
// rangeHeader is the Range header to honour ("" to send everything).
bool CheckPreconditions(ResponseWriter& w, Request& r, Time modtime, std::string& rangeHeader) {
  Cond c = checkIfMatch(w, r);
  // If-Unmodified-Since counts only when If-Match is absent.
  if (c == Cond::none) c = checkIfUnmodifiedSince(r, modtime);
  if (c == Cond::no) {
    w.WriteHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::no:
      if (r.Method() == "GET" || r.Method() == "HEAD") {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::none:
      // If-Modified-Since is consulted only when If-None-Match is absent.
      if (checkIfModifiedSince(r, modtime) == Cond::no) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::yes:
      break;
  }
  rangeHeader = r.Header("Range");
  // A failed If-Range clears the Range, so the whole content is sent.
  if (!rangeHeader.empty() && checkIfRange(w, r, modtime) == Cond::no) rangeHeader.clear();
  return false;
}

bool AnsweredNotModifiedSince(ResponseWriter& w, Request& r, Time modtime) {
  if (checkIfModifiedSince(r, modtime) != Cond::no) return false;
  writeNotModified(w);
  return true;
}

}  // namespace net
