/*
 * Runs the command-line tool's HTTP calls through one reused curl easy handle. Do resets the
 * handle, sets the URL, timeouts, bearer token, method and headers, and then lets curl drive three
 * callbacks over a Transfer. Headers land in Response.headers under lower-case names. Body pieces
 * either accumulate in the body or go to the request's sink. Progress is reported once a 200 or
 * 206 status is seen. An exception from the sink is stored, aborts the transfer and is rethrown
 * after cleanup. Envelope turns a response into the service's JSON reply and throws Refused for
 * anything else.
 */
#include "vornakectl/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>

#include "sys/text.h"

namespace vornakectl {

namespace {

// Lives on Do's stack for one perform. req points at the caller's request, and failure carries a
// sink's exception across curl's C frames.
struct Transfer {
  const Request* req;
  Response resp;
  std::exception_ptr failure;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // Each response's status line (an interim 100 included) starts its headers afresh.
    t.resp.headers.clear();
    const auto sp = line.find(' ');
    // Reads the three digits after the first space, e.g. "HTTP/1.1 404 Not Found" gives 404.
    if (sp != std::string_view::npos) t.resp.status = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // A repeated header name keeps only its last value; lines without a colon, such as the blank
    // line ending the headers, are ignored.
    t.resp.headers[sys::AsciiLower(line.substr(0, colon))] =
        std::string(sys::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  const std::string_view piece(data, size * n);
  // Without a sink, the whole body is buffered in memory.
  if (!t.req->sink) {
    t.resp.body.append(piece);
    return piece.size();
  }
  // Exceptions must not unwind through curl's C code, so the exception is stored and the transfer
  // is stopped.
  try {
    t.req->sink(t.resp, piece);
  } catch (...) {
    t.failure = std::current_exception();
    return 0;  // aborts the transfer
  }
  return piece.size();
}

int onProgress(void* p, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(p);
  // curl passes the download total before the amount done, and progress receives them as (now,
  // total). Calls before a 200 or 206 status line, and calls during refusals, are dropped.
  if (t.resp.status == 200 || t.resp.status == 206) t.req->progress(now, total);
  return 0;
}

}  // namespace

struct Client::Handle {
  // curl_easy_init may return null, which the Client constructor checks.
  CURL* curl = curl_easy_init();
  ~Handle() { curl_easy_cleanup(curl); }
};

Client::Client(std::string baseUrl, std::string token)
    : h_(std::make_unique<Handle>()), base_(std::move(baseUrl)), token_(std::move(token)) {
  // Trailing slashes are dropped because targets such as "/api/builds/1/artifacts" bring their own
  // leading slash.
  if (h_->curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

Client::~Client() = default;

std::string Response::Header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

bool Response::IsJson() const {
  return Header("content-type").starts_with("application/json");
}

bool Response::IsEnvelope() const {
  // A JSON response that carries Last-Modified counts as file content, not as a service reply.
  return IsJson() && Header("last-modified").empty();
}

Response Client::Do(const Request& req) {
  CURL* c = h_->curl;
  // Reset keeps the connection cache: polls ride one kept-alive connection.
  curl_easy_reset(c);
  const std::string url = base_ + req.target;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "vornakectl");
  if (req.longTransfer) {
    // A large download may take long; one that stops moving for a minute is dead.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    // Large pieces: fewer calls into the sink, which hashes and writes each.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  } else {
    // Short calls get a two-minute cap on the whole transfer, a cap a long download must not have.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 120000L);
  }
  curl_slist* headers = nullptr;
  const std::string auth = "Authorization: Bearer " + token_;
  if (!token_.empty()) headers = curl_slist_append(headers, auth.c_str());
  for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // POSTFIELDS points into req.form, which stays alive because req outlives this call.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.form.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.form.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  // t must outlive curl_easy_perform, since every callback receives its address.
  Transfer t{&req, {}, nullptr};
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (req.progress) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  // A stored sink exception takes precedence over the write error curl reports for the abort.
  if (t.failure) std::rethrow_exception(t.failure);
  // Transport failures such as DNS, connect or timeout errors become Unreachable; HTTP error
  // statuses do not throw here.
  if (rc != CURLE_OK) throw Unreachable(base_ + ": " + curl_easy_strerror(rc));
  return std::move(t.resp);
}

Envelope Client::Call(const std::string& method, const std::string& target, const std::string& form) {
  Request req;
  req.method = method;
  req.target = target;
  req.form = form;
  return Envelope(Do(req));
}

std::string Client::Escape(std::string_view text) const {
  // Percent-encodes everything but unreserved characters, so a "/" in an artifact path travels as
  // %2F inside the query.
  char* escaped = curl_easy_escape(h_->curl, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) throw std::bad_alloc();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

Envelope::Envelope(const Response& r) {
  // Non-200 or non-JSON replies are treated as refusals. The text is trimmed and cut to 200
  // characters plus "...", or replaced by "HTTP <status>" when empty.
  if (r.status != 200 || !r.IsJson()) {
    // The framework's own refusals (token, method, unknown path) are plain text.
    std::string text(sys::TrimSpace(r.body));
    if (text.size() > 200) text = text.substr(0, 200) + "...";
    throw Refused(r.status, text.empty() ? "HTTP " + std::to_string(r.status) : text);
  }
  doc_.Parse(r.body.data(), r.body.size());
  // A 200 JSON body must still be an object with an integer code. The service reports its own
  // failures as a code other than 200, with an optional mesg.
  if (doc_.HasParseError() || !doc_.IsObject() || !doc_.HasMember("code") || !doc_["code"].IsInt64())
    throw Refused(r.status, "not a reply of the service");
  const auto code = doc_["code"].GetInt64();
  if (code != 200) {
    const auto& mesg = doc_.HasMember("mesg") && doc_["mesg"].IsString() ? doc_["mesg"].GetString() : "";
    throw Refused(static_cast<long>(code), mesg);
  }
}

const rapidjson::Value& Envelope::Data() const {
  // A missing data member yields a shared static null value, so callers can test IsArray without
  // checking for presence.
  static const rapidjson::Value null;
  const auto it = doc_.FindMember("data");
  return it == doc_.MemberEnd() ? null : it->value;
}

}  // namespace vornakectl
