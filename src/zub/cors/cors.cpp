#include "zub/cors/cors.h"

#include <mutex>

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

}  // namespace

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
