// net: the HTTP platform layer. This header holds the request/response model
// that every other piece (router, server, file serving, forms) and the API
// framework build on: header maps, the incoming request with its body stream,
// the response writer interface and the handler interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/cookie.h"
#include "net/url.h"

namespace net {

// Every failure of this layer that a caller may want to show: the text is the
// message meant for logs or error replies ("listen tcp :8080: bind: address
// already in use", "multipart: NextPart: EOF", ...).
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A body read that went past the server's body limit (Limits::MaxBody): the
// client sent more than the server takes. Unless the handler answers it, the
// connection answers "413 Request Entity Too Large" and closes.
class BodyTooLarge : public Failure {
 public:
  using Failure::Failure;
};

class Request;

// Holds the rest of r's body to max bytes (when max > 0): a read beyond
// them fails with BodyTooLarge, as a read beyond the server's own limit
// does. For callers that take less than the server does.
void LimitBody(Request& r, std::int64_t max);

// The canonical form of a header name: first letter and every letter after a
// '-' upper case, the rest lower case ("content-type" -> "Content-Type").
// Names holding a space or another byte that is not a token byte are
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A header map: names are case-insensitive (stored canonical), each name has an
// ordered list of values. Iteration is in ascending order of canonical names.
class Headers {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // First value of the name, empty when there is none.
  std::string Get(std::string_view name) const;
  // All values of the name in the order they were added (empty list when absent).
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces all values of the name by one value.
  void Set(std::string_view name, std::string value);
  // Appends a value to the name's list.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  void Clear() { map_.clear(); }
  bool Empty() const { return map_.empty(); }

  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  // The value list of the name, made empty when the name is new.
  std::vector<std::string>& slot(std::string_view name);
  Map map_;
};

// The decoded body of a request, read incrementally. Read returns 0 only at
// the end of the body; a failure (connection lost, malformed chunking, or a
// limit a wrapper imposes) is thrown, and the exception reaches the caller of
// Read unchanged.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
};

struct MultipartForm;

// One incoming request. Only well-formed requests reach handlers: the server
// answers malformed ones with 400 itself. A request is copyable; copies share
// the body stream and the connection it belongs to.
class Request {
 public:
  Request();

  // The method as sent ("GET", "POST", ...; letter case as sent).
  std::string_view Method() const { return method_; }
  // The request target exactly as sent on the request line.
  std::string_view Target() const { return target_; }
  // The URL path, percent-decoded ("/a%2Fb" -> "/a/b"; '+' stays '+').
  const std::string& Path() const { return path_; }
  // The URL path as sent, still percent-encoded ("/a%2Fb").
  const std::string& EscapedPath() const { return escapedPath_; }
  // The query string without its '?', as sent ("" when none).
  const std::string& RawQuery() const { return rawQuery_; }
  // "HTTP/1.1" or "HTTP/1.0".
  std::string_view Proto() const { return protoMinor_ == 0 ? "HTTP/1.0" : "HTTP/1.1"; }
  int ProtoMinor() const { return protoMinor_; }
  // The request URI as a client sent it: escaped path plus "?" and query when
  // the query is not empty.
  std::string RequestURI() const;

  // Request headers (Host is not among them: see Host()).
  const Headers& Header() const { return header_; }
  Headers& Header() { return header_; }
  // First value of a header, case-insensitive; empty when absent.
  std::string Header(std::string_view name) const { return header_.Get(name); }
  // All values of a header in the order received.
  const std::vector<std::string>& HeaderValues(std::string_view name) const { return header_.Values(name); }
  // The Host header's value (or the host of an absolute-form target).
  const std::string& Host() const { return host_; }
  // The peer as "ip:port"; IPv6 addresses in brackets ("[::1]:5000").
  const std::string& RemoteAddr() const { return remoteAddr_; }
  // The declared body length; -1 when unknown (chunked), 0 when no body.
  std::int64_t ContentLength() const { return contentLength_; }

  // Reads the next piece of the decoded body (see BodyReader). Returns 0 at its
  // end. The server sends "100 Continue" before the first read when the client
  // asked for it.
  std::size_t ReadBody(char* buf, std::size_t n);
  BodyReader& Body();
  // Replaces the body stream (a limiter wrapping the old one, for instance).
  void SetBody(std::shared_ptr<BodyReader> body);
  std::shared_ptr<BodyReader> BodyPtr() const { return body_; }

  // The pattern of the router entry that matched, "" before routing.
  const std::string& Pattern() const { return pattern_; }
  // The percent-decoded text the router bound to a wildcard of the matched
  // pattern; "" when the pattern has no such wildcard.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  void SetPattern(std::string pattern) { pattern_ = std::move(pattern); }

  // A copy of this request whose URL path is `path` (decoded form); the escaped
  // path is its canonical encoding. Query, headers and body are shared.
  Request WithPath(std::string_view path) const;

  // Cookies of all Cookie headers, in order; malformed ones are skipped.
  std::vector<Cookie> Cookies() const;

  // The query string parsed leniently: malformed pairs are dropped.
  Values Query() const;

  // Parsed forms, as the form helpers (net/form.h, net/multipart.h) leave them; null before.
  const Values* Form() const { return form_.get(); }
  const Values* PostForm() const { return postForm_.get(); }
  const MultipartForm* Multipart() const { return multipart_.get(); }
  void SetForms(std::shared_ptr<Values> form, std::shared_ptr<Values> postForm,
                std::shared_ptr<MultipartForm> multipart);

  // A value a layer above attaches to this request while it serves it (the
  // API framework's trace context), keyed by an address that layer owns;
  // null detaches. The attacher owns the value and detaches it before the
  // value goes away. Copies made while it is attached carry it too.
  void Attach(const void* key, void* value);
  void* Attached(const void* key) const;

  // Filled by the server that read the request; tests and tools may build
  // requests by hand with these.
  void SetMethod(std::string method) { method_ = std::move(method); }
  // Splits and decodes the target; false when it is not a valid request
  // target (bad percent escape, not a path, ...).
  bool SetTarget(std::string_view target);
  void SetProtoMinor(int minor) { protoMinor_ = minor; }
  void SetHost(std::string host) { host_ = std::move(host); }
  void SetRemoteAddr(std::string addr) { remoteAddr_ = std::move(addr); }
  void SetContentLength(std::int64_t n) { contentLength_ = n; }

 private:
  std::string method_ = "GET";
  std::string target_ = "/";
  std::string path_ = "/";
  std::string escapedPath_ = "/";
  std::string rawQuery_;
  int protoMinor_ = 1;
  Headers header_;
  std::string host_;
  std::string remoteAddr_;
  std::int64_t contentLength_ = 0;
  std::shared_ptr<BodyReader> body_;
  std::string pattern_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::shared_ptr<Values> form_, postForm_;
  std::shared_ptr<MultipartForm> multipart_;
  std::vector<std::pair<const void*, void*>> attached_;
};

// Where a handler writes its answer. Abstract so that layers can wrap it
// (compression, recording). The semantics follow the usual streaming model:
// - Header() is mutable until the status line is written; later changes are
//   ignored.
// - WriteHeader(status): the first call wins, later calls are ignored.
// - Write(bytes): writes status 200 first when none was written; the bytes are
//   streamed. When "Content-Length" is set before the first write it is used;
//   otherwise small answers get an exact Content-Length and larger ones go
//   chunked (HTTP/1.1) or close-delimited (HTTP/1.0). When no "Content-Type"
//   was set, it is sniffed from the first bytes. HEAD answers and statuses
//   without a body (1xx, 204, 304) discard body bytes. Throws net::Failure
//   when the connection fails or more than the declared Content-Length is
//   written.
// - Flush(): sends what is buffered now (committing the header).
// - WriteFile(fd, offset, count): writes count bytes of an open file from
//   offset, as Write would; the server's writer uses sendfile for it, the
//   default implementation reads and calls Write in bounded chunks.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view bytes) = 0;
  virtual void Flush() = 0;
  virtual void WriteFile(int fd, std::uint64_t offset, std::uint64_t count);
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFn = std::function<void(ResponseWriter&, Request&)>;

// A handler made of a function.
class HandlerFunc : public Handler {
 public:
  explicit HandlerFunc(HandlerFn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFn fn_;
};

inline std::shared_ptr<Handler> MakeHandler(HandlerFn fn) {
  return std::make_shared<HandlerFunc>(std::move(fn));
}

// The plain-text error answer: removes Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", writes
// the status and then text plus a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);

// "404 page not found" with status 404, in the form of Error.
void NotFound(ResponseWriter& w, Request& r);

// Redirects to `url` with `status`. A relative url is resolved against the
// request path; GET and HEAD answers carry a short HTML note when no
// Content-Type was set.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

// A redirect target without a scheme, kept on this host: a browser reads
// "//host", "/\host" and "\\host" as another host, so backslashes of the path
// are percent-encoded and leading slashes collapse to one.
std::string SameHostTarget(std::string_view url);

// The standard reason phrase of a status ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

}  // namespace net
