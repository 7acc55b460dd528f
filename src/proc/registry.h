// The process-wide record of which children belong to a Child object, and of
// the starts and reaps under way, so that ReapOrphans never reaps a child a
// Child owns or is about to own, without holding one lock across a process
// start, a /proc read or a reap:
//
// - Spawn takes a ticket (in `starting`) before posix_spawnp and, once it
//   returns, records the pid in `owned` and drops the ticket.
// - ReapOrphans reads this process's children without the lock, then waits
//   for the starts that may have begun before its read ended (their children
//   may be in what it read) and drops every pid owned by then. The pids it
//   keeps are `claimed` while it reaps them without the lock: no other reap
//   takes them meanwhile, so no pid it holds can be freed and reused by a new
//   child.
// - Every reap while a ReapOrphans pass is under way records its pid in
//   `freed`: a pid read before that reap may since belong to a new child, so
//   the pass leaves it alone (the next pass sees it afresh).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_set>

namespace proc::detail {

struct Registry {
  std::mutex mu;
  std::condition_variable startEnded;  // a ticket left `starting`
  // All below guarded by mu.
  std::unordered_set<pid_t> owned;
  std::set<std::uint64_t> starting;  // tickets of the starts under way
  std::uint64_t nextTicket = 0;
  int orphanPasses = 0;  // ReapOrphans calls under way
  std::unordered_set<pid_t> claimed;
  std::unordered_set<pid_t> freed;
  std::atomic<bool> subreaper{false};

  // Under mu: pid has just been reaped.
  void NoteReaped(pid_t pid) {
    if (orphanPasses > 0) freed.insert(pid);
  }
};

Registry& registry();

}  // namespace proc::detail
