#include "sqon/sqlite/conn.h"

#include <string>

#include "sqon/sqlite/sqlite.h"

namespace sqon::sqlite::detail {

Stmt::~Stmt() {
  if (st_ == nullptr) return;
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  if (busy_ != nullptr) {
    *busy_ = false;
  } else {
    sqlite3_finalize(st_);
  }
}

namespace {

// SQLite checkpoints the log once it holds this many pages, from the hook
// that the commit counter below takes over.
constexpr int kAutoCheckpointPages = 1000;

// Runs after each commit on a WAL connection, once the new rows are visible
// to every reader. Installing it replaces SQLite's own hook, which does
// nothing but the automatic checkpoint: that is done here in the same way.
int onCommitted(void* commits, sqlite3* db, const char* schema, int logPages) {
  static_cast<std::atomic<std::uint64_t>*>(commits)->fetch_add(1, std::memory_order_acq_rel);
  if (logPages >= kAutoCheckpointPages) sqlite3_wal_checkpoint(db, schema);
  return SQLITE_OK;
}

int takeMode(void* mode, int columns, char** values, char**) {
  if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(mode) = values[0];
  return 0;
}

}  // namespace

std::pair<std::unique_ptr<Conn>, Error> Conn::Open(const std::string& name, std::size_t cacheSize,
                                                   std::atomic<std::uint64_t>& commits,
                                                   std::atomic<bool>& walRefused) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    Error err = tov::New(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return {nullptr, err};
  }
  std::unique_ptr<Conn> c(new Conn(db, cacheSize));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::string mode;
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", takeMode, &mode, nullptr) != SQLITE_OK) {
    return {nullptr, c->LastError()};
  }
  if (mode == "wal") {
    sqlite3_wal_hook(db, onCommitted, &commits);
  } else {
    walRefused.store(true, std::memory_order_release);
  }
  return {std::move(c), Error()};
}

Conn::~Conn() {
  for (auto& [sql, e] : cache_) sqlite3_finalize(e.st);
  sqlite3_close(db_);
}

Error Conn::LastError() const {
  return tov::New(sqlite3_errmsg(db_));
}

std::pair<Stmt, Error> Conn::Prepare(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return {Stmt(this, it->second.st, &it->second.busy), Error()};
  }
  const bool keep = cacheSize_ > 0;
  auto [st, err] = compile(sql, keep ? SQLITE_PREPARE_PERSISTENT : 0);
  if (err) return {Stmt(), err};
  return {Stmt(this, st, keep ? cache(sql, st) : nullptr), Error()};
}

std::pair<sqlite3_stmt*, Error> Conn::compile(std::string_view sql, unsigned flags) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &st, &tail) != SQLITE_OK) {
    return {nullptr, LastError()};
  }
  if (st == nullptr) return {nullptr, tov::New("sqon: no statement in the text")};
  // What follows the first statement must be blanks and comments only.
  const std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  sqlite3_stmt* next = nullptr;
  const int rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
  if (rc != SQLITE_OK || next != nullptr) {
    sqlite3_finalize(next);
    sqlite3_finalize(st);
    return {nullptr, tov::New("sqon: more than one statement in the text")};
  }
  return {st, Error()};
}

// Keeps st in the cache, in use, and returns its busy flag; nullptr when the
// cache cannot take it (full of statements in use, or sql already cached and busy).
bool* Conn::cache(std::string_view sql, sqlite3_stmt* st) {
  if (cache_.find(sql) != cache_.end()) return nullptr;
  if (cache_.size() >= cacheSize_) {
    auto victim = cache_.begin();
    while (victim != cache_.end() && victim->second.busy) ++victim;
    if (victim == cache_.end()) return nullptr;
    sqlite3_finalize(victim->second.st);
    cache_.erase(victim);
  }
  auto [it, inserted] = cache_.emplace(std::string(sql), Entry{st, true});
  return &it->second.busy;
}

}  // namespace sqon::sqlite::detail
