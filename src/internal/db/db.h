// The build database: the file "vornake.db" in the work directory with its
// table `builds`, the catalogue of task statuses and the timestamp text form.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// The last line a build's log gets when start-up finds it left running.
inline constexpr std::string_view RepairedLogLine = "# 服务重启时编译未结束，已标记为失败\n";

// Opens (creating when missing) the database of the work directory, creates
// the table and the indexes of the task list when missing (an existing file
// keeps its rows and gains what it lacks), and marks builds left running by
// an earlier process as failed, appending RepairedLogLine to each one's log.
// `beforeRepair`, when given, runs on the open database just before that
// repair (start-up settles what the earlier process's builds left behind
// there). Raises on any failure: without its database the service cannot
// start.
std::shared_ptr<sqon::sqlite::DB> Open(const std::string& workdir,
                                       const std::function<void(sqon::Operator&)>& beforeRepair = {});

// The current local time as "YYYY-MM-DD HH:MM:SS"; the form sorts like the
// time it denotes, so timestamps are compared as text.
std::string Now();

// The five statuses in their order, each {"value", "label"}.
const sqon::Records& Statuses();

}  // namespace vornake::db
