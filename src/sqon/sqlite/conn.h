// One SQLite connection with its cache of prepared statements. A connection is
// used by one thread at a time (the pool hands it out exclusively).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "sqon/sqon.h"

namespace sqon::sqlite::detail {

class Conn;

// A prepared statement in use. Destruction resets it and gives it back to its
// connection's cache, or finalizes it when it is not cached.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Conn* conn, sqlite3_stmt* st, bool* busy) : conn_(conn), st_(st), busy_(busy) {}
  Stmt(Stmt&& o) noexcept { swap(o); }
  Stmt& operator=(Stmt&& o) noexcept {
    Stmt(std::move(o)).swap(*this);
    return *this;
  }
  ~Stmt();

  sqlite3_stmt* get() const { return st_; }
  Conn& conn() const { return *conn_; }

 private:
  void swap(Stmt& o) noexcept {
    std::swap(conn_, o.conn_);
    std::swap(st_, o.st_);
    std::swap(busy_, o.busy_);
  }
  Conn* conn_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  bool* busy_ = nullptr;  // the cache entry's flag; nullptr when not cached
};

class Conn {
 public:
  // Opens the file and sets WAL journaling and the busy timeout. Every
  // transaction the connection commits adds one to `commits`; when the file
  // cannot be journaled in WAL mode, `walRefused` is set instead, for commits
  // are then not counted.
  static std::pair<std::unique_ptr<Conn>, Error> Open(const std::string& name, std::size_t cacheSize,
                                                      std::atomic<std::uint64_t>& commits,
                                                      std::atomic<bool>& walRefused);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* handle() const { return db_; }
  // The connection's last error as an error value.
  Error LastError() const;
  // A prepared statement for sql, from the cache when possible. Text with
  // more than one statement is refused: the rest would be silently skipped.
  std::pair<Stmt, Error> Prepare(std::string_view sql);

 private:
  Conn(sqlite3* db, std::size_t cacheSize) : db_(db), cacheSize_(cacheSize) {}
  std::pair<sqlite3_stmt*, Error> compile(std::string_view sql, unsigned flags);
  bool* cache(std::string_view sql, sqlite3_stmt* st);

  struct Entry {
    sqlite3_stmt* st = nullptr;
    bool busy = false;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  sqlite3* db_;
  std::size_t cacheSize_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> cache_;
};

}  // namespace sqon::sqlite::detail
