// The build database: the file "vornake.db" in the work directory with its
// table `builds`, the catalogue of task statuses and the timestamp text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sqon/record.h"
#include "sqon/sqlite/sqlite.h"

namespace vornake::db {

// A task's status moves forward only: queued -> running | cancelled;
// running -> success | failed | cancelled.
inline constexpr std::string_view StatusQueued = "queued";
inline constexpr std::string_view StatusRunning = "running";
inline constexpr std::string_view StatusSuccess = "success";
inline constexpr std::string_view StatusFailed = "failed";
inline constexpr std::string_view StatusCancelled = "cancelled";

// What started a task: a person (or script) through the API, a push to a
// watched branch, a schedule, or the rebuild of an earlier task.
inline constexpr std::string_view TriggerManual = "manual";
inline constexpr std::string_view TriggerPush = "push";
inline constexpr std::string_view TriggerSchedule = "schedule";
inline constexpr std::string_view TriggerRebuild = "rebuild";

// The last line a build's log gets when start-up finds it left running.
inline constexpr std::string_view RepairedLogLine = "# 服务重启时编译未结束，已标记为失败\n";

// Opens (creating when missing) the database of the work directory, creates
// the table and the indexes of the task list when missing (an existing file
// keeps its rows and gains what it lacks: a table without the `trigger`
// column gets it, its rows reading "manual"), and marks builds left running by
// an earlier process as failed, appending RepairedLogLine to each one's log.
// `beforeRepair`, when given, runs on the open database just before that
// repair (start-up settles what the earlier process's builds left behind
// there) and names the running builds that go on elsewhere: those keep their
// status. Raises on any failure: without its database the service cannot
// start.
std::shared_ptr<sqon::sqlite::DB> Open(
    const std::string& workdir,
    const std::function<std::vector<std::int64_t>(sqon::Operator&)>& beforeRepair = {});

// The current local time as "YYYY-MM-DD HH:MM:SS"; the form sorts like the
// time it denotes, so timestamps are compared as text.
std::string Now();

// The five statuses in their order, each {"value", "label"}.
const sqon::Records& Statuses();

// Whether a status is one a task never leaves (success, failed, cancelled).
bool IsFinal(std::string_view status);

// The stored log and artifact paths of ended tasks, kept in memory so that
// serving a task's files needs no database read. An ended task's paths never
// change and ids are never reused, so an entry goes stale only when its task
// is deleted: every deleter calls Forget(id) once the row is gone. A reader
// takes a Ticket before it reads the row and Remembers what it read with it;
// a Forget after the ticket was taken keeps that from being stored, so a
// lookup racing a deletion never leaves the deleted task behind. Safe for
// concurrent use; holds at most `capacity` tasks, dropping an arbitrary one
// when full.
class EndedPaths {
 public:
  struct Paths {
    std::string log;        // "" while the task has none
    std::string artifacts;  // "" when the task left none
  };
  using Ticket = std::uint64_t;

  explicit EndedPaths(std::size_t capacity = 4096) : capacity_(capacity) {}
  EndedPaths(const EndedPaths&) = delete;
  EndedPaths& operator=(const EndedPaths&) = delete;

  // The paths of an ended task, none when unknown here (ask the database).
  std::shared_ptr<const Paths> Find(std::int64_t id) const;
  Ticket Take() const;
  void Remember(std::int64_t id, Paths paths, Ticket ticket);
  // Forgets the task, then tells the listener (outside the lock), so that
  // whatever else was kept of the task goes with it.
  void Forget(std::int64_t id);
  // The listener of every Forget; set before the memory is shared.
  void WhenForgotten(std::function<void(std::int64_t)> listener) { forgotten_ = std::move(listener); }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::uint64_t forgets_ = 0;  // Forget calls so far: a ticket is the count it saw
  std::unordered_map<std::int64_t, std::shared_ptr<const Paths>> paths_;
  std::function<void(std::int64_t)> forgotten_;
};

}  // namespace vornake::db
