/*
 * Implements the request model: a header map with canonical names, request-target parsing and
 * per-request state, and response helpers for errors, redirects and reason phrases. It also
 * provides a limiter that wraps a request's body stream. Headers canonicalises every name through
 * CanonicalKey before any map access, so stored keys and lookups agree. A Request's body is a
 * shared BodyReader that is NoBody by default, so reads never meet a null stream. LimitBody and
 * SetBody replace that stream in place.
 */
#include "net/http.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "net/cookie.h"
#include "sys/text.h"

namespace net {
namespace {

// Values returns a reference to this for an absent name, so no temporary list is built.
const std::vector<std::string> kNoValues;

// For each byte, what it becomes in a canonical header name: [0] after a
// letter or digit (lower case), [1] at the start or after "-" (upper case);
// 0 for a byte no token may hold.
constexpr std::array<std::array<char, 256>, 2> kCanonicalBytes = [] {
  std::array<std::array<char, 256>, 2> t{};
  constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
  for (int c = 0x21; c < 0x7f; ++c) {
    if (separators.find(static_cast<char>(c)) != std::string_view::npos) continue;
    t[0][c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    t[1][c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return t;
}();

// The canonical form of a header name, built on the stack when it is short,
// so that looking a header up allocates nothing: every request looks up a
// few dozen. A name that is not a token stays as it is.
class CanonicalKey {
 public:
  explicit CanonicalKey(std::string_view name) {
    // Names longer than the 64-byte buffer are written into long_ instead.
    if (name.size() > buf_.size()) {
      long_.resize(name.size());
      view_ = canonical(name, long_.data());
    } else {
      view_ = canonical(name, buf_.data());
    }
  }
  // view_ may point into this object's own buf_, so a copy would still point into the original.
  CanonicalKey(const CanonicalKey&) = delete;
  CanonicalKey& operator=(const CanonicalKey&) = delete;
  std::string_view view() const { return view_; }

 private:
  static std::string_view canonical(std::string_view name, char* out) {
    // Starts at 1 so the first byte is upper-cased.
    std::size_t upper = 1;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char o = kCanonicalBytes[upper][static_cast<unsigned char>(name[i])];
      // Returns the caller's own text, not the half-written buffer: "content type" stays as given
      // because of the space.
      if (o == 0) return name;
      out[i] = o;
      // After '-' the next byte is upper-cased, so "x-FOO-bar" becomes "X-Foo-Bar".
      upper = o == '-';
    }
    return {out, name.size()};
  }

  std::array<char, 64> buf_;
  std::string long_;
  std::string_view view_;
};

// A body stream that is always at its end.
class NoBody : public BodyReader {
 public:
  std::size_t Read(char*, std::size_t) override { return 0; }
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // The temporary CanonicalKey lives until the end of this full expression, so its view is copied
  // while still valid.
  return std::string(CanonicalKey(name).view());
}

std::string Headers::Get(std::string_view name) const {
  const auto& list = Values(name);
  return list.empty() ? std::string() : list.front();
}

const std::vector<std::string>& Headers::Values(std::string_view name) const {
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string.
  auto it = map_.find(CanonicalKey(name).view());
  return it == map_.end() ? kNoValues : it->second;
}

bool Headers::Has(std::string_view name) const {
  return map_.find(CanonicalKey(name).view()) != map_.end();
}

std::vector<std::string>& Headers::slot(std::string_view name) {
  const CanonicalKey key(name);
  // One search finds both the existing entry and the insertion point. The key text is copied into
  // the map, so no view into key is kept.
  auto it = map_.lower_bound(key.view());
  if (it == map_.end() || it->first != key.view())
    it = map_.emplace_hint(it, key.view(), std::vector<std::string>{});
  return it->second;
}

void Headers::Set(std::string_view name, std::string value) {
  auto& list = slot(name);
  // Clearing keeps the existing entry, so the name ends with exactly one value.
  list.clear();
  list.push_back(std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  slot(name).push_back(std::move(value));
}

void Headers::Del(std::string_view name) {
  auto it = map_.find(CanonicalKey(name).view());
  if (it != map_.end()) map_.erase(it);
}

// The default body reads as already ended.
Request::Request() : body_(std::make_shared<NoBody>()) {}

std::string Request::RequestURI() const {
  if (target_ == "*") return target_;
  std::string uri = escapedPath_;
  if (!rawQuery_.empty()) uri += "?" + rawQuery_;
  return uri;
}

std::size_t Request::ReadBody(char* buf, std::size_t n) {
  return body_->Read(buf, n);
}
BodyReader& Request::Body() {
  return *body_;
}
void Request::SetBody(std::shared_ptr<BodyReader> body) {
  // A null body falls back to the empty NoBody.
  body_ = body ? std::move(body) : std::make_shared<NoBody>();
}

std::string Request::PathValue(std::string_view name) const {
  // Linear search; SetPathValue keeps names unique, so the first match is the only one.
  for (const auto& [n, v] : pathValues_) {
    if (n == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [n, v] : pathValues_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::string(name), std::move(value));
}

Request Request::WithPath(std::string_view path) const {
  // The copy shares body_, the form pointers and the attached raw pointers.
  Request copy = *this;
  copy.path_ = std::string(path);
  copy.escapedPath_ = EscapePath(path);
  // The target is rebuilt from the new escaped path and the old query, so the host of an
  // absolute-form target is dropped.
  copy.target_ = copy.RequestURI();
  return copy;
}

bool Request::SetTarget(std::string_view target) {
  if (target == "*") {
    target_ = "*";
    path_ = escapedPath_ = "*";
    rawQuery_.clear();
    return true;
  }
  std::string_view rest = target;
  std::string rootedRest;  // holds "/?query" for "http://host?query"
  if (rest.starts_with("http://") || rest.starts_with("https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    std::size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    if (authority.empty()) return false;
    host_ = std::string(authority);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (rest.empty() || rest.front() == '?') {
      rootedRest = "/" + std::string(rest);
      rest = rootedRest;
    }
  }
  // Origin-form must start with '/': "a/b" and "" are refused.
  if (rest.empty() || rest.front() != '/') return false;
  std::size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  auto decoded = PathUnescape(rawPath);
  if (!decoded) return false;
  // These fields change only after every check has passed.
  target_ = std::string(target);
  escapedPath_ = std::string(rawPath);
  path_ = std::move(*decoded);
  // "/a?" gives an empty raw query, the same as "/a".
  rawQuery_ = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  return true;
}

std::vector<Cookie> Request::Cookies() const {
  std::vector<Cookie> out;
  // Each Cookie line is parsed on its own, and the results are joined in header order.
  for (const auto& line : header_.Values("Cookie")) {
    for (auto& c : ParseCookies(line)) out.push_back(std::move(c));
  }
  return out;
}

Values Request::Query() const {
  return ParseQuery(rawQuery_);
}

void Request::Attach(const void* key, void* value) {
  // Linear search by key address. An existing key is updated or, for null, removed; a null value
  // for an absent key does nothing.
  for (auto it = attached_.begin(); it != attached_.end(); ++it) {
    if (it->first != key) continue;
    if (value) {
      it->second = value;
    } else {
      attached_.erase(it);
    }
    return;
  }
  if (value) attached_.emplace_back(key, value);
}

void* Request::Attached(const void* key) const {
  for (const auto& [k, v] : attached_) {
    if (k == key) return v;
  }
  return nullptr;
}

void Request::SetForms(std::shared_ptr<Values> form, std::shared_ptr<Values> postForm,
                       std::shared_ptr<MultipartForm> multipart) {
  form_ = std::move(form);
  postForm_ = std::move(postForm);
  multipart_ = std::move(multipart);
}

void ResponseWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t count) {
  std::array<char, 64 * 1024> buf;
  while (count > 0) {
    // Reads at most 64 KiB per call: a count of 100000 is read as 65536 then 34464.
    std::size_t want = count < buf.size() ? static_cast<std::size_t>(count) : buf.size();
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(std::string("read: ") + std::strerror(errno));
    // A file that ends before offset+count would otherwise loop forever with n == 0.
    if (n == 0) throw Failure("read: unexpected end of file");
    Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::uint64_t>(n);
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.Header();
  // A Content-Length set for some other body is dropped, since a body longer than the declared
  // length makes Write throw.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) {
  Error(w, "404 page not found", 404);
}

std::string SameHostTarget(std::string_view url) {
  // Backslashes before the first '?' or '#' are encoded and later ones are kept; with neither, end
  // is npos and every backslash is encoded.
  const std::size_t end = url.find_first_of("?#");
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '\\' && i < end) {
      out += "%5C";
    } else {
      out.push_back(url[i]);
    }
  }
  if (out.starts_with("//")) {
    const std::size_t first = out.find_first_not_of('/');
    // "///x" has its first non-slash at 3, so two bytes go and "/x" is left; "//" with nothing
    // after becomes "/".
    out.erase(0, (first == std::string::npos ? out.size() : first) - 1);
  }
  return out;
}

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  std::string location(url);
  bool hasScheme = location.find("://") != std::string::npos && location.find("://") < location.find('/');
  if (!hasScheme && (location.empty() || location.front() != '/')) {
    // Relative to the request path's directory.
    std::string dir = r.Path();
    // Keeps the path up to its last '/': "/a/b" gives "/a/".
    dir.erase(dir.rfind('/') + 1);
    std::string query;
    // The query is split off so that path cleaning does not touch it, then appended afterwards.
    if (auto q = location.find('?'); q != std::string::npos) {
      query = location.substr(q);
      location.erase(q);
    }
    bool trailing = !location.empty() && location.back() == '/';
    location = CleanURLPath(dir + location);
    // With path "/a/b" and url "c/", the joined path "/a/c/" keeps its trailing slash even if the
    // cleaned path lacks it.
    if (trailing && location.back() != '/') location.push_back('/');
    location += query;
  }
  if (!hasScheme) location = SameHostTarget(location);
  Headers& h = w.Header();
  // Checked before Location is set. HEAD gets the type, and only GET gets the note body.
  const bool hadType = h.Has("Content-Type");
  h.Set("Location", location);
  if (!hadType && (r.Method() == "GET" || r.Method() == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!hadType && r.Method() == "GET") {
    // The location is HTML-escaped before it goes into the href.
    w.Write("<a href=\"" + sys::HtmlEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

std::string_view StatusText(int status) {
  struct Reason {
    int status;
    std::string_view text;
  };
  static constexpr Reason kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Linear scan; a status missing from the table gives "".
  for (const Reason& r : kReasons) {
    if (r.status == status) return r.text;
  }
  return "";
}

namespace {

// Fails a read that goes beyond `limit` bytes of the wrapped body.
class LimitedBody final : public BodyReader {
 public:
  LimitedBody(std::shared_ptr<BodyReader> inner, std::int64_t limit)
      : inner_(std::move(inner)), left_(limit) {}

  std::size_t Read(char* buf, std::size_t n) override {
    // Ask for one byte more than is left, so that a body that ends exactly
    // at the limit passes and one that goes on is caught.
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), left_ + 1));
    // With left_ = 10 and n = 4096, want is 11: eleven bytes back means the body runs past the
    // limit. With left_ = 0, any byte read does.
    const std::size_t got = inner_->Read(buf, want);
    if (static_cast<std::int64_t>(got) > left_) throw BodyTooLarge("http: request body too large");
    left_ -= static_cast<std::int64_t>(got);
    return got;
  }

 private:
  std::shared_ptr<BodyReader> inner_;
  std::int64_t left_;
};

}  // namespace

void LimitBody(Request& r, std::int64_t max) {
  // A max of 0 or less leaves the body as it is. The limiter wraps the current stream, so stacked
  // limits hold and the tightest one fails first.
  if (max > 0) r.SetBody(std::make_shared<LimitedBody>(r.BodyPtr(), max));
}

}  // namespace net
