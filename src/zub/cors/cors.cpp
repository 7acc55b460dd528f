/*
 * Implements the CORS procedures and the cross-site write check on top of one process-wide Policy
 * guarded by its mutex. The Policy holds the default handler and the trusted origin list. The list
 * is replaced as a whole shared pointer, so IsCrossSiteWrite copies the pointer under the lock and
 * searches the list after unlocking. AllowAll and AllowOrigins return closures built from the same
 * helpers: originOf, allowOrigin and answerPreflight. IsCrossSiteWrite checks the method first,
 * then Origin against the request's host and the trusted list, and without an Origin it falls back
 * to Sec-Fetch-Site.
 */
#include "zub/cors/cors.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "net/http.h"
#include "sys/text.h"

namespace zub::cors {

namespace {

struct Policy {
  std::mutex mu;
  Handler handler;
  // The list starts empty rather than null, so IsCrossSiteWrite can dereference it before
  // SetTrustedOrigins is ever called.
  std::shared_ptr<const std::vector<std::string>> trusted = std::make_shared<std::vector<std::string>>();
};

Policy& globalPolicy() {
  static Policy p;
  return p;
}

void allowOrigin(net::ResponseWriter& w, const std::string& origin, bool credentials) {
  net::Headers& h = w.Header();
  h.Set("Access-Control-Allow-Origin", origin);
  if (credentials) h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
  h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-CSRF-Token");
  h.Set("Vary", "Origin");
}

void answerPreflight(net::ResponseWriter& w, const net::Request& r) {
  // The CORS headers are set before this, so the 204 carries them; for any other method the status
  // is left to later code.
  if (r.Method() == "OPTIONS") w.WriteHeader(204);
}

const std::string* originOf(const net::Request& r) {
  const auto& values = r.HeaderValues("Origin");
  // Only the first Origin value is consulted, and an empty value counts as no Origin.
  if (values.empty() || values.front().empty()) return nullptr;
  return &values.front();
}

bool contains(const std::vector<std::string>& origins, const std::string& origin) {
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// The host of an authority ("host", "host:port", "[v6]:port"), without the port.
std::string_view hostOf(std::string_view authority) {
  // "[::1]:8080" gives "[::1]", brackets kept. Without a closing bracket, find yields npos, npos +
  // 1 wraps to 0, and the host is empty.
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  // With no colon, find yields npos and the whole authority is the host.
  return authority.substr(0, authority.find(':'));
}

// Whether an origin ("scheme://host[:port]") names the request's own host.
// "null" and anything else that is not such an origin names another.
bool namesOwnHost(std::string_view origin, std::string_view host) {
  const std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string_view authority = origin.substr(scheme + 3);
  // Text after the authority, such as a path, means this is not a bare origin, so it counts as
  // another site.
  if (authority.find('/') != std::string_view::npos) return false;
  const std::string_view named = hostOf(authority);
  return !named.empty() && sys::EqualFold(named, hostOf(host));
}

bool changesState(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace

Handler AllowAll() {
  return [](net::ResponseWriter& w, const net::Request& r) {
    const std::string* origin = originOf(r);
    if (!origin) return;
    allowOrigin(w, *origin, false);
    answerPreflight(w, r);
  };
}

Handler AllowOrigins(std::vector<std::string> origins) {
  auto allowed = std::make_shared<const std::vector<std::string>>(std::move(origins));
  return [allowed](net::ResponseWriter& w, const net::Request& r) {
    const std::string* origin = originOf(r);
    if (!origin) return;
    // An unlisted origin gets no headers, but its preflight is still answered 204.
    if (contains(*allowed, *origin)) allowOrigin(w, *origin, true);
    answerPreflight(w, r);
  };
}

void SetGlobalPolicy(Handler policy) {
  auto& p = globalPolicy();
  std::lock_guard lock(p.mu);
  p.handler = std::move(policy);
}

Handler GlobalPolicy() {
  auto& p = globalPolicy();
  std::lock_guard lock(p.mu);
  return p.handler;
}

void SetTrustedOrigins(std::vector<std::string> origins) {
  auto& p = globalPolicy();
  std::lock_guard lock(p.mu);
  p.trusted = std::make_shared<const std::vector<std::string>>(std::move(origins));
}

bool IsCrossSiteWrite(const net::Request& r) {
  // GET, HEAD and OPTIONS are never refused here, whatever their origin.
  if (!changesState(r.Method())) return false;
  if (const std::string* origin = originOf(r)) {
    if (namesOwnHost(*origin, r.Host())) return false;
    auto& p = globalPolicy();
    std::shared_ptr<const std::vector<std::string>> trusted;
    {
      std::lock_guard lock(p.mu);
      trusted = p.trusted;
    }
    return !contains(*trusted, *origin);
  }
  // Without an Origin, only a Sec-Fetch-Site of "cross-site" (in any case) is refused. An absent
  // header or "same-site" passes.
  return sys::EqualFold(r.Header("Sec-Fetch-Site"), "cross-site");
}

}  // namespace zub::cors
