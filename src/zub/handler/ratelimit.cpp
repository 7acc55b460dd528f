/*
 * Token bucket refilled lazily: each Allow adds the elapsed seconds times perSecond, caps the
 * total at burst, and takes one token. The bucket starts full.
 */
#include "zub/handler/ratelimit.h"

#include <algorithm>

namespace zub::handler {

RateLimiter::RateLimiter(double perSecond, int burst)
    : perSecond_(perSecond), burst_(burst), tokens_(burst), last_(Clock::now()) {}

bool RateLimiter::Allow() {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(burst_, tokens_ + elapsed * perSecond_);
  // For example, 0.2 tokens plus 0.3 s at 2 per second makes 0.8, so the call is refused.
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace zub::handler
