/*
 * Queues scheduled builds. Each schedule rule becomes an entry holding its parsed cron, a text key
 * and the time of its last run, and the trigger_schedules table keeps those times across restarts.
 * Start loads them, runs whatever fell due while the service was down, then starts a thread that
 * sleeps until the nearest due time and calls RunDue. fire records the new last run, reads the
 * branch head from the ref files and hands a TaskRequest to Enqueue. mu_ guards the entries and
 * stopping_.
 */
#include "internal/trigger/scheduler.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "internal/db/db.h"
#include "internal/trigger/enqueue.h"
#include "internal/trigger/heads.h"
#include "qel/qel.h"
#include "sqon/sqon.h"
#include "tov/tov.h"

namespace vornake::trigger {

namespace {

constexpr std::string_view kCreateSchedules = R"(CREATE TABLE IF NOT EXISTS trigger_schedules (
    key      TEXT PRIMARY KEY, -- repo, branch, cron and args, NUL-separated
    last_run INTEGER NOT NULL  -- seconds since the epoch
))";

}  // namespace

Scheduler::Scheduler(std::shared_ptr<sqon::sqlite::DB> db, builder::Manager& bm, std::string repoDir,
                     std::vector<ScheduleRule> rules, Clock clock)
    : db_(std::move(db)),
      bm_(bm),
      repoDir_(std::move(repoDir)),
      clock_(clock ? std::move(clock) : Clock([] { return std::time(nullptr); })) {
  sqon::Exec(*db_, kCreateSchedules);
  for (auto& r : rules) {
    auto cron = Cron::Parse(r.cron);
    // Texts that do not parse are dropped silently; Check reports such texts.
    if (!cron) continue;
    // The key changes with any of repo, branch, cron or args, so editing one of them starts a
    // fresh history.
    std::string key = r.repo + '\n' + r.branch + '\n' + r.cron + '\n' + r.args;
    entries_.push_back({std::move(r), *cron, std::move(key), 0});
  }
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Scheduler::Start() {
  const std::time_t now = clock_();
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) {
      const auto row = sqon::QueryRow(*db_, "SELECT last_run FROM trigger_schedules WHERE key=?", e.key);
      if (row && !row->empty()) {
        e.last = row->Int("last_run");
      } else {
        // Met for the first time: it runs at its next time from now on.
        e.last = now;
        sqon::Exec(*db_, "INSERT OR REPLACE INTO trigger_schedules(key, last_run) VALUES(?,?)", e.key,
                   static_cast<std::int64_t>(now));
      }
    }
  }
  // A schedule whose time passed while the service was stopped runs here once, before the thread
  // starts.
  RunDue(now);
  thread_ = std::thread([this] { run(); });
}

int Scheduler::RunDue(std::time_t now) {
  std::lock_guard lock(mu_);
  int queued = 0;
  for (auto& e : entries_) {
    const auto due = e.cron.Next(e.last);
    // Example: a last run at 08:00 with "0 * * * *" and now 11:30 gives a due time of 09:00. The
    // entry fires once, and its next time becomes 12:00.
    if (!due || *due > now) continue;
    if (fire(e, now)) ++queued;
  }
  return queued;
}

bool Scheduler::fire(Entry& e, std::time_t now) {
  // Runs once, however many of its times passed: the last run becomes now.
  e.last = now;
  try {
    // The time is stored before the heads are read, so a missing branch or a failed enqueue waits
    // for the next time instead of firing again on every pass.
    sqon::Exec(*db_, "INSERT OR REPLACE INTO trigger_schedules(key, last_run) VALUES(?,?)", e.key,
               static_cast<std::int64_t>(now));
  } catch (...) {
    qel::Logf("schedules: remembering %s %s: %v", e.rule.repo, e.rule.cron,
              tov::ErrorOf(std::current_exception()));
  }
  const Heads heads = ReadHeads(GitDir(repoDir_ + "/" + e.rule.repo));
  const auto head = heads.find(e.rule.branch);
  if (head == heads.end()) {
    qel::Logf("schedules: %s has no branch %s; %q skipped", e.rule.repo, e.rule.branch, e.rule.cron);
    return false;
  }
  const TaskRequest request{.repo = e.rule.repo,
                            .branch = e.rule.branch,
                            .hash = head->second,
                            .args = e.rule.args,
                            .memo = "schedule " + e.rule.cron,
                            .trigger = db::TriggerSchedule,
                            .skipIfBuilt = e.rule.onlyIfChanged};
  // Enqueue returns 0 when nothing was queued, including when onlyIfChanged finds the head already
  // built.
  return Enqueue(*db_, bm_, repoDir_, request) > 0;
}

std::time_t Scheduler::nextDue() const {
  std::time_t next = 0;
  for (const auto& e : entries_) {
    const auto due = e.cron.Next(e.last);
    if (due && (next == 0 || *due < next)) next = *due;
  }
  return next;
}

void Scheduler::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const std::time_t now = clock_();
    const std::time_t due = nextDue();
    // At most a minute at a time: the wall clock may jump.
    const std::time_t wait = due == 0 ? 60 : std::clamp<std::time_t>(due - now, 0, 60);
    if (wait > 0) {
      wake_.wait_for(lock, std::chrono::seconds(wait), [this] { return stopping_; });
      continue;
    }
    // RunDue takes mu_ itself, so the lock is released first.
    lock.unlock();
    RunDue(clock_());
    lock.lock();
  }
}

}  // namespace vornake::trigger
