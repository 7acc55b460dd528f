#include "zub/cors/cors.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "net/http.h"

namespace zub::cors {

namespace {

struct Policy {
  std::mutex mu;
  Handler handler;
};

Policy& globalPolicy() {
  static Policy p;
  return p;
}

void allowOrigin(net::ResponseWriter& w, const std::string& origin) {
  net::Headers& h = w.Header();
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
  h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-CSRF-Token");
  h.Set("Vary", "Origin");
}

void answerPreflight(net::ResponseWriter& w, const net::Request& r) {
  if (r.Method() == "OPTIONS") w.WriteHeader(204);
}

const std::string* originOf(const net::Request& r) {
  const auto& values = r.HeaderValues("Origin");
  if (values.empty() || values.front().empty()) return nullptr;
  return &values.front();
}

}  // namespace

Handler AllowAll() {
  return [](net::ResponseWriter& w, const net::Request& r) {
    const std::string* origin = originOf(r);
    if (!origin) return;
    allowOrigin(w, *origin);
    answerPreflight(w, r);
  };
}

Handler AllowOrigins(std::vector<std::string> origins) {
  auto allowed = std::make_shared<const std::vector<std::string>>(std::move(origins));
  return [allowed](net::ResponseWriter& w, const net::Request& r) {
    const std::string* origin = originOf(r);
    if (!origin) return;
    if (std::find(allowed->begin(), allowed->end(), *origin) != allowed->end()) allowOrigin(w, *origin);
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

}  // namespace zub::cors
