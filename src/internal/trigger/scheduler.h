// Schedules: a task (trigger "schedule") of a branch's head at each time its
// cron text names. The last time each schedule ran is remembered in the
// table `trigger_schedules`; a schedule whose time passed while the service
// was down runs once at start-up, however many times it missed. A schedule
// met for the first time runs at its next time, not at once.
//
// Time comes from an injected clock, so that a test moves it instead of
// waiting: RunDue(now) runs what is due at `now`; the thread Start begins
// sleeps until the next due time (at most a minute at a time, so a clock
// set forward is noticed) and calls it.
#pragma once

#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/builder/builder.h"
#include "internal/trigger/cron.h"
#include "internal/trigger/rules.h"
#include "sqon/sqlite/sqlite.h"

namespace vornake::trigger {

class Scheduler {
 public:
  using Clock = std::function<std::time_t()>;

  // The rules must have passed Check. `clock` defaults to the system's.
  Scheduler(std::shared_ptr<sqon::sqlite::DB> db, builder::Manager& bm, std::string repoDir,
            std::vector<ScheduleRule> rules, Clock clock = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs the schedules missed while the service was down (once each) and
  // starts the thread. Call once.
  void Start();

  // Runs every schedule due at `now` (its next time after its last run has
  // come), each once, and returns the number of tasks queued. A schedule
  // whose branch is missing, or whose head was already built when it asks
  // only_if_changed, queues nothing but counts as run.
  int RunDue(std::time_t now);

 private:
  struct Entry {
    ScheduleRule rule;
    Cron cron;
    std::string key;       // the row of trigger_schedules
    std::time_t last = 0;  // the last run; 0: never
  };

  bool fire(Entry& e, std::time_t now);
  std::time_t nextDue() const;
  void run();

  const std::shared_ptr<sqon::sqlite::DB> db_;
  builder::Manager& bm_;
  const std::string repoDir_;
  const Clock clock_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Entry> entries_;
  std::thread thread_;
};

}  // namespace vornake::trigger
