#include "internal/db/db.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <vector>

#include "qel/qel.h"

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
    log_path     TEXT
))";

// Appends the line to a build's log; a log that is gone stays gone.
void appendToLog(const std::string& workdir, std::int64_t id, std::string_view line) {
  const std::string path = workdir + "/logs/" + std::to_string(id) + ".log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

std::shared_ptr<sqon::sqlite::DB> Open(const std::string& workdir,
                                       const std::function<void(sqon::Operator&)>& beforeRepair) {
  auto db = sqon::sqlite::MustConnect((std::filesystem::path(workdir) / "vornake.db").string());
  sqon::Exec(*db, "PRAGMA journal_mode=WAL");
  sqon::Exec(*db, "PRAGMA busy_timeout=5000");
  sqon::Exec(*db, kCreateBuilds);
  if (beforeRepair) beforeRepair(*db);
  // Nothing runs in a process that has only just started: a running row was
  // left behind by a process that died.
  std::vector<std::int64_t> stale;
  sqon::FetchRow(sqon::Query(*db, "SELECT id, log_path FROM builds WHERE status='running'"),
                 [&](const sqon::Record& r) {
                   if (!r.Str("log_path").empty()) stale.push_back(r.Int("id"));
                   return true;
                 });
  const auto repaired =
      sqon::Exec(*db, "UPDATE builds SET status='failed', finished_at=? WHERE status='running'", Now());
  if (const std::int64_t n = sqon::RowsAffected(repaired); n > 0) {
    qel::Dbgf("db: %d stale running build(s) marked as failed", n);
  }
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

}  // namespace vornake::db
