// The process-wide set of pids owned by Child objects. Starting a child and
// recording its pid, and reaping a child and forgetting its pid, each happen
// under the registry's lock, so ReapOrphans never reaps a child that a Child
// is about to wait for.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace proc::detail {

struct Registry {
  std::mutex mu;
  std::unordered_set<pid_t> owned;  // guarded by mu
  std::atomic<bool> subreaper{false};
};

Registry& registry();

}  // namespace proc::detail
