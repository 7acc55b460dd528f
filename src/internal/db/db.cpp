#include "internal/db/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "qel/qel.h"
#include "tov/tov.h"

namespace vornake::db {

namespace {

constexpr std::string_view kCreateBuilds = R"(CREATE TABLE IF NOT EXISTS builds (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    repo         TEXT NOT NULL,
    branch       TEXT NOT NULL,
    commit_hash  TEXT NOT NULL,
    commit_msg   TEXT,
    args         TEXT,
    memo         TEXT,
    status       TEXT NOT NULL DEFAULT 'queued', -- queued/running/success/failed/cancelled
    created_at   TEXT NOT NULL,
    started_at   TEXT,
    finished_at  TEXT,
    artifact_dir TEXT,
    log_path     TEXT,
    trigger      TEXT NOT NULL DEFAULT 'manual' -- manual/push/schedule/rebuild
))";

// Databases made before tasks could start themselves lack the column; their
// rows were all started by hand, which the default says.
constexpr std::string_view kAddTrigger =
    "ALTER TABLE builds ADD COLUMN trigger TEXT NOT NULL DEFAULT 'manual'";

// The task list (and the metrics' gauges, counting queued and running
// builds) orders by creation time and filters by repository, branch and
// status; its pager also counts every filtered list. Each index answers one
// of those shapes in index order, so neither the page nor its count reads or
// sorts the whole table. Created on every opening, so databases made before
// an index existed get it on their next start.
constexpr std::string_view kCreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS builds_created_at ON builds(created_at)",
    "CREATE INDEX IF NOT EXISTS builds_repo_created_at ON builds(repo, created_at)",
    "CREATE INDEX IF NOT EXISTS builds_repo_branch_created_at ON builds(repo, branch, created_at)",
    "CREATE INDEX IF NOT EXISTS builds_branch_created_at ON builds(branch, created_at)",
    "CREATE INDEX IF NOT EXISTS builds_status_created_at ON builds(status, created_at)",
    "CREATE INDEX IF NOT EXISTS builds_trigger_created_at ON builds(trigger, created_at)",
};

bool hasColumn(sqon::Operator& db, std::string_view column) {
  bool found = false;
  sqon::FetchRow(sqon::Query(db, "PRAGMA table_info(builds)"), [&](const sqon::Record& r) {
    found = found || r.Str("name") == column;
    return !found;
  });
  return found;
}

// SQLite says only "unable to open database file"; the system knows why.
std::string openFailureCause(const std::string& path, const std::string& sqliteText) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return sqliteText;
}

std::shared_ptr<sqon::sqlite::DB> openFile(const std::string& path, const sqon::sqlite::Options& opts) {
  auto [db, err] = sqon::sqlite::Connect(path, opts);
  if (err) throw tov::Errorf("database %s: %s", path, openFailureCause(path, err.Message()));
  try {
    sqon::Exec(*db, "PRAGMA journal_mode=WAL");
  } catch (const std::exception& e) {
    throw tov::Errorf("database %s: %s", path, e.what());
  }
  return db;
}

// Appends the line to a build's log; a log that is gone stays gone.
void appendToLog(const std::string& workdir, std::int64_t id, std::string_view line) {
  const std::string path = workdir + "/logs/" + std::to_string(id) + ".log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

std::shared_ptr<sqon::sqlite::DB> Open(
    const std::string& workdir,
    const std::function<std::vector<std::int64_t>(sqon::Operator&)>& beforeRepair) {
  // SQLite counts every allocation under one process-wide mutex unless told
  // not to, and request threads reading at once queue on it. Only possible
  // before the library's first use: later the call is refused, harmlessly.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqon::sqlite::Options opts;
  // Nearly every request reads the database. A connection closed when it
  // comes back is opened again by the next request, at the price of the
  // file, its WAL index, the schema and every prepared statement; with more
  // clients than connections that happened on nearly every request. The
  // pool is bounded, so keeping every connection it opened costs little.
  opts.maxIdle = opts.maxOpen;
  auto db = openFile((std::filesystem::path(workdir) / "vornake.db").string(), opts);
  sqon::Exec(*db, "PRAGMA busy_timeout=5000");
  sqon::Exec(*db, kCreateBuilds);
  if (!hasColumn(*db, "trigger")) sqon::Exec(*db, kAddTrigger);
  for (const auto index : kCreateIndexes) sqon::Exec(*db, index);
  std::vector<std::int64_t> goingOn;
  if (beforeRepair) goingOn = beforeRepair(*db);
  std::string keep = "[";
  for (std::int64_t id : goingOn) keep += (keep.size() > 1 ? "," : "") + std::to_string(id);
  keep += "]";
  // Nothing else runs in a process that has only just started: a running
  // row was left behind by a process that died.
  std::vector<std::int64_t> stale;
  sqon::FetchRow(sqon::Query(*db,
                             "SELECT id, log_path FROM builds WHERE status='running' "
                             "AND id NOT IN (SELECT value FROM json_each(?))",
                             keep),
                 [&](const sqon::Record& r) {
                   if (!r.Str("log_path").empty()) stale.push_back(r.Int("id"));
                   return true;
                 });
  const std::int64_t repaired =
      sqon::RowsAffected(sqon::Exec(*db,
                                    "UPDATE builds SET status='failed', finished_at=? WHERE status='running' "
                                    "AND id NOT IN (SELECT value FROM json_each(?))",
                                    Now(), keep));
  if (repaired > 0) qel::Dbgf("db: %d stale running build(s) marked as failed", repaired);
  for (std::int64_t id : stale) appendToLog(workdir, id, RepairedLogLine);
  return db;
}

std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

const sqon::Records& Statuses() {
  static const sqon::Records statuses = {
      {{"value", StatusQueued}, {"label", "排队中"}},    {{"value", StatusRunning}, {"label", "运行中"}},
      {{"value", StatusSuccess}, {"label", "成功"}},     {{"value", StatusFailed}, {"label", "失败"}},
      {{"value", StatusCancelled}, {"label", "已取消"}},
  };
  return statuses;
}

bool IsFinal(std::string_view status) {
  return status == StatusSuccess || status == StatusFailed || status == StatusCancelled;
}

std::shared_ptr<const EndedPaths::Paths> EndedPaths::Find(std::int64_t id) const {
  const std::lock_guard lock(mu_);
  const auto it = paths_.find(id);
  return it == paths_.end() ? nullptr : it->second;
}

EndedPaths::Ticket EndedPaths::Take() const {
  const std::lock_guard lock(mu_);
  return forgets_;
}

void EndedPaths::Remember(std::int64_t id, Paths paths, Ticket ticket) {
  auto entry = std::make_shared<const Paths>(std::move(paths));
  const std::lock_guard lock(mu_);
  if (ticket != forgets_ || capacity_ == 0) return;
  if (paths_.size() >= capacity_ && !paths_.contains(id)) paths_.erase(paths_.begin());
  paths_.insert_or_assign(id, std::move(entry));
}

void EndedPaths::Forget(std::int64_t id) {
  {
    const std::lock_guard lock(mu_);
    ++forgets_;
    paths_.erase(id);
  }
  if (forgotten_) forgotten_(id);
}

}  // namespace vornake::db
