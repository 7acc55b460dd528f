// A token bucket: `burst` tokens at most, refilled at `perSecond` tokens a
// second; each allowed event takes one.
#pragma once

#include <chrono>
#include <mutex>

namespace zub::handler {

class RateLimiter {
 public:
  RateLimiter(double perSecond, int burst);
  // Takes a token if there is one.
  bool Allow();

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mu_;
  double perSecond_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace zub::handler
