// Queuing a task that started itself: the row written as the create
// endpoint writes it (with what started it), then handed to the manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/builder/builder.h"
#include "sqon/sqon.h"

namespace vornake::trigger {

struct TaskRequest {
  std::string repo;
  std::string branch;
  std::string hash;  // the full commit hash
  std::string args;
  std::string memo;
  std::string_view trigger;  // db::TriggerPush or db::TriggerSchedule
  // Queue nothing when the commit was already built successfully with these
  // arguments.
  bool skipIfBuilt = true;
};

// Queues the task and returns its id; 0 when nothing was queued (already
// built, or a failure, which is logged). A task of the same repository,
// branch, arguments and trigger still waiting is replaced: it is cancelled
// (it never starts) and the new one queued with the newest commit, so one
// task per branch waits. A running build is never touched. The memo of a
// push replacing another keeps the start of the replaced one's range.
std::int64_t Enqueue(sqon::Operator& db, builder::Manager& bm, const std::string& repoDir,
                     const TaskRequest& request);

// Whether the commit (full hash) of the repository was built successfully
// with exactly these arguments.
bool BuiltBefore(sqon::Operator& db, const std::string& repo, const std::string& hash,
                 const std::string& args);

}  // namespace vornake::trigger
