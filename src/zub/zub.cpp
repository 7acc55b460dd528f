/*
 * Keeps a process-wide registry of endpoints keyed by route pattern. Register fills it and
 * installs each endpoint on routers. Registered copies the map under the lock, and Specs filters
 * and sorts the specs of that copy.
 */
#include "zub/zub.h"

#include <algorithm>
#include <mutex>

#include "sys/text.h"

namespace zub {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<API>> apis;
};

Registry& registry() {
  static Registry r;
  return r;
}

// For "/api/x/?" this gives "/api/x/" and "/api/x"; any other endpoint is its own single pattern.
std::vector<std::string> patternsOf(const std::string& endpoint) {
  if (endpoint.ends_with("/?"))
    return {endpoint.substr(0, endpoint.size() - 1), endpoint.substr(0, endpoint.size() - 2)};
  return {endpoint};
}

}  // namespace

void Register(const std::shared_ptr<API>& endpoint, const std::vector<net::Router*>& routers) {
  std::vector<net::Router*> targets = routers;
  if (targets.empty()) targets.push_back(&net::DefaultRouter());
  auto& reg = registry();
  // Each pattern goes on the routers before the registry, so a pattern a router refuses with an
  // exception is never recorded, while patterns already done stay. A repeated pattern replaces the
  // earlier entry.
  for (const auto& pattern : patternsOf(endpoint->Endpoint())) {
    for (net::Router* router : targets) router->Handle(pattern, endpoint);
    std::lock_guard lock(reg.mu);
    reg.apis.insert_or_assign(pattern, endpoint);
  }
}

std::map<std::string, std::shared_ptr<API>> Registered() {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  return reg.apis;
}

namespace {}  // namespace

std::vector<ApiSpec> Specs(std::string_view endpoint, std::string_view method,
                           const internal::LocalizerPtr& localizer) {
  const auto registered = Registered();
  std::vector<ApiSpec> specs;
  auto take = [&](const API& api) {
    for (auto& spec : api.Spec(localizer)) {
      if (method.empty() || sys::EqualFold(spec.Method, method)) specs.push_back(std::move(spec));
    }
  };
  // An exact pattern is taken alone. Otherwise every endpoint whose text starts with the query is
  // taken.
  if (auto it = registered.find(std::string(endpoint)); it != registered.end()) {
    take(*it->second);
  } else {
    for (const auto& [pattern, api] : registered) {
      if (api->Endpoint().starts_with(endpoint)) take(*api);
    }
  }
  std::stable_sort(specs.begin(), specs.end(), [](const ApiSpec& a, const ApiSpec& b) {
    return a.Endpoint != b.Endpoint ? a.Endpoint < b.Endpoint : a.Method < b.Method;
  });
  return specs;
}

}  // namespace zub
