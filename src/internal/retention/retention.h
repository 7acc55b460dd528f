// retention: the janitor that keeps the work directory from filling up. One
// pass deletes finished builds beyond the rules (their log, their artifact
// directory and then their row, as the delete endpoint does), never a queued
// or running one, and removes the worktrees of branches that no longer exist
// in their repository (git worktree remove, then git worktree prune), unless
// a build of that branch waits or runs. Each pass logs what it removed (the
// ids of the deleted builds, the first 20 of them, and each worktree) and the
// bytes freed. The janitor makes a pass when it starts and then every interval
// on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "sqon/sqon.h"

namespace vornake::retention {

struct Rules {
  std::int64_t keepBuilds = 0;  // finished builds kept per repository branch, newest first; 0: no limit
  std::int64_t keepDays = 0;    // finished builds that ended longer ago go; 0: no limit
};

struct Options {
  std::string workdir;  // absolute; logs/, artifacts/ and builds/ below it
  std::string repoDir;  // absolute; the repositories
  Rules rules;
  std::chrono::seconds interval{3600};
  // The service's memory of ended builds' paths, told of every deletion; none:
  // nothing to tell.
  std::shared_ptr<db::EndedPaths> ended;
  // The builds' cache directory and its cap in bytes; each pass trims it to
  // the cap. Empty or 0: no trimming.
  std::string cacheDir{};
  std::uint64_t cacheMax = 0;
  // Told after each pass what it deleted (none: nobody).
  std::function<void(const struct Report&)> swept = {};
};

struct Report {
  std::vector<std::int64_t> builds;    // ids of the deleted builds
  std::uint64_t bytes = 0;             // size of the files removed with them
  std::vector<std::string> worktrees;  // worktree directories removed
};

struct CacheReport {
  std::uint64_t bytesBefore = 0;
  std::uint64_t bytesFreed = 0;
  std::uint64_t files = 0;  // removed
};

// Removes the files below cacheDir that changed longest ago until the files
// left take at most maxBytes. Files that cannot be removed are skipped.
CacheReport TrimCache(const std::string& cacheDir, std::uint64_t maxBytes);

// One pass. Database failures are raised; a file or git failure is logged and
// the pass goes on.
Report Sweep(sqon::Operator& db, const Options& opts);

class Janitor {
 public:
  Janitor(std::shared_ptr<sqon::Operator> db, Options opts);
  ~Janitor();  // ends the thread, waiting for a pass under way
  Janitor(const Janitor&) = delete;
  Janitor& operator=(const Janitor&) = delete;

 private:
  void loop();

  const std::shared_ptr<sqon::Operator> db_;
  const Options opts_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // started last
};

}  // namespace vornake::retention
