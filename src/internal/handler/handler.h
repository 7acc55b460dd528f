// handler: the service's own endpoints. Setup keeps the environment every
// endpoint reads and registers them all on the process-wide router:
//
//   GET    /api/repos                                 repository names
//   GET    /api/repos/{repo}/branches                 branch names
//   GET    /api/repos/{repo}/branches/{branch...}     recent commits (count)
//   POST   /api/builds                                create a task
//   GET    /api/builds                                list tasks (filters, paging)
//   GET    /api/builds/statuses                       the status catalogue
//   GET    /api/builds/{id}                           one task
//   DELETE /api/builds/{id}                           delete a finished task with its files
//   POST   /api/builds/{id}/cancel                    cancel a queued or running task
//   POST   /api/builds/{id}/rebuild                   queue the task's build again
//
// and, by SetupTriggers:
//
//   POST   /api/repos/{repo}/push                     check the repository's heads now
//   GET    /api/repos/{repo}/mirror                   a mirror's last fetch and failure
//   GET    /api/builds/{id}/log                       the build log as plain text
//   GET    /api/builds/{id}/artifacts                 the artifact files
//   GET    /api/builds/{id}/artifacts/download        one artifact file (ranges, conditions)
//
// Client-supplied repository names, branch texts and artifact paths never
// reach a path or git unchecked: a repository is one path component below the
// repository root, a branch text cannot pose as an option or climb with "..",
// and an artifact path stays inside its task's artifact directory.
#pragma once

#include <memory>
#include <string>

#include "common/pager.h"
#include "internal/builder/builder.h"
#include "internal/db/db.h"
#include "sqon/sqon.h"
#include "sys/fd.h"

namespace vornake::trigger {
class Watcher;
class Mirrors;
}  // namespace vornake::trigger

namespace vornake::handler {

namespace detail {
class HeldFiles;
class LogWatch;
}  // namespace detail

// What every endpoint reads: written once by Setup before serving, read-only
// afterwards.
struct Env {
  std::shared_ptr<sqon::Operator> DB;  // the build database, safe for concurrent use
  builder::Manager* BM = nullptr;      // the process's build manager
  std::string RepoDir;                 // the repository root
  std::string Workdir;                 // the work directory (logs/, artifacts/ below it)
  sys::Fd WorkdirFd;                   // the work directory, open (O_PATH) while serving
  // The stored paths of ended tasks; whoever else deletes tasks (the
  // retention janitor) forgets them here as the delete endpoint does.
  std::shared_ptr<db::EndedPaths> Ended;
  std::shared_ptr<detail::HeldFiles> Artifacts;  // artifact files held open for downloads
  std::shared_ptr<detail::LogWatch> Logs;        // growth of the logs, for their followers
  // The task list's counts, remembered while no task is written (an SQLite
  // database only; nothing is remembered over any other).
  std::shared_ptr<common::CountMemo> Counts;
};

// Stores the environment and registers every endpoint above with
// zub::Register. Call once, at start-up, after the build manager exists; the
// manager must outlive serving. `ended` is shared with the other deleters of
// tasks (a new one when none is given). A work directory that cannot be
// opened and a registration failure are raised.
void Setup(std::shared_ptr<sqon::Operator> db, builder::Manager& bm, std::string repoDir, std::string workdir,
           std::shared_ptr<db::EndedPaths> ended = nullptr);

// Registers the push hook and the mirror state endpoints, after Setup. A
// null watcher (no push rule) makes the hook queue nothing; a null mirrors
// makes every repository "不是镜像仓库" (404).
void SetupTriggers(trigger::Watcher* watcher, trigger::Mirrors* mirrors);

// The environment Setup stored.
const Env& Environment();

}  // namespace vornake::handler
