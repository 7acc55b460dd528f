// The service as vornakectl reaches it: one libcurl handle (its connection
// kept alive between calls), the access token on every request, and the
// reply envelope read into a refusal or the data.
//
// Transport failures (nothing listening, a name that does not resolve, a
// service that stops answering) are thrown as Unreachable; an envelope whose
// code is not 200, and any HTTP status the service answers a call with other
// than 200/206 (a 401 of the token check, a 404 of an unknown path), as
// Refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

namespace vornakectl {

struct Unreachable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Refused : std::runtime_error {
  Refused(long code, const std::string& mesg) : std::runtime_error(mesg), code(code) {}
  long code;
};

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last of repeated ones
  std::string body;                            // unless a sink took it

  std::string Header(const std::string& lowerName) const;
  bool IsJson() const;
  // A reply envelope rather than a served file: a downloaded file may be
  // JSON too, but a served file always names its modification time.
  bool IsEnvelope() const;
};

// The envelope of a reply: its data, which lives as long as the envelope.
class Envelope {
 public:
  explicit Envelope(const Response& r);  // throws Refused
  const rapidjson::Value& Data() const;

 private:
  rapidjson::Document doc_;
};

// Called with the response's status and headers (complete) and each piece of
// its body; throwing aborts the transfer and is rethrown by Do.
using Sink = std::function<void(const Response& head, std::string_view piece)>;
// Called as a download moves: bytes so far, bytes in all (0: unknown).
using Progress = std::function<void(std::int64_t now, std::int64_t total)>;

struct Request {
  std::string method = "GET";
  std::string target;                // "/api/..." with its query
  std::string form;                  // an URL-encoded body (POST)
  std::vector<std::string> headers;  // "Name: value"
  Sink sink;                         // none: the body is kept in Response::body
  Progress progress;
  bool longTransfer = false;  // a download: no total time limit, only a stall limit
};

class Client {
 public:
  Client(std::string baseUrl, std::string token);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Response Do(const Request& req);
  // GET/POST/DELETE answered with an envelope, its data returned.
  Envelope Call(const std::string& method, const std::string& target, const std::string& form = {});

  // A text as one component of a query or a form.
  std::string Escape(std::string_view text) const;

 private:
  struct Handle;
  std::unique_ptr<Handle> h_;
  std::string base_;
  std::string token_;
};

}  // namespace vornakectl
