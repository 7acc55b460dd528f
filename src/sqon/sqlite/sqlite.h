// sqon::sqlite opens an SQLite database file as a sqon::Operator.
//
// A DB handle is safe for concurrent use by any number of threads. It keeps a
// pool of connections: each statement or open cursor holds one connection for
// itself, so readers run in parallel under WAL, and a thread that opens a
// second cursor while reading the first simply gets another connection (the
// pool grows on demand up to maxOpen and keeps at most maxIdle idle ones; a
// statement waits at most the busy timeout for a connection when all are in
// use, then fails "database is busy: no free connection"). Writes of the
// whole process take turns on one lock, so writers queue in order instead of
// backing off inside SQLite's busy handler; a writer waits at most the busy
// timeout (5000 ms) for it; a cursor over a writing statement (RETURNING)
// holds the turn until it is closed. Every connection runs in WAL journal
// mode with a 5000 ms busy timeout and caches its prepared statements.
//
// Names are file paths: ":memory:" would give each connection a database of
// its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sqon/sqon.h"

namespace sqon::sqlite {

inline constexpr int kBusyTimeoutMs = 5000;

struct Options {
  // Connections open at once (every one costs descriptors); 0: no limit.
  // The default lets 16 readers and a writer run at once. A statement waits
  // at most the busy timeout for a free connection.
  std::size_t maxOpen = 17;
  std::size_t maxIdle = 4;
  // Prepared statements kept per connection; 0 turns the cache off.
  std::size_t statementCache = 64;
  // Writers take turns on a process-wide lock rather than on SQLite's lock.
  bool serializeWrites = true;
};

namespace detail {
class Pool;
class Lease;
}  // namespace detail

class Tx;

class DB final : public Operator {
 public:
  explicit DB(std::shared_ptr<detail::Pool> pool);
  ~DB() override;

  std::pair<Result, Error> Exec(std::string_view sql, const Args& args) override;
  // The cursor holds its connection until it is closed.
  std::pair<Rows, Error> Query(std::string_view sql, const Args& args) override;

  // Starts a write transaction (BEGIN IMMEDIATE) on a connection of its own.
  std::pair<std::unique_ptr<Tx>, Error> Begin();

  // Connections open right now, idle or in use.
  std::size_t OpenConnections() const;

  // A number that grows with every transaction committed through this
  // handle, counted once the transaction's rows are visible to every reader:
  // while it stands still, nothing this handle can see has changed, except
  // what other processes write to the file. None when commits cannot be
  // counted (the file refused WAL journaling).
  std::optional<std::uint64_t> Commits() const;

 private:
  std::shared_ptr<detail::Pool> pool_;
};

// A transaction: one connection and the write turn, held until Commit,
// Rollback or destruction (which rolls back). Used by one thread; its cursors
// must be closed before it ends.
class Tx final : public Operator {
 public:
  struct State;
  explicit Tx(std::unique_ptr<State> s);
  ~Tx() override;

  std::pair<Result, Error> Exec(std::string_view sql, const Args& args) override;
  std::pair<Rows, Error> Query(std::string_view sql, const Args& args) override;
  Error Commit();
  Error Rollback();

 private:
  Error finish(std::string_view sql);
  std::unique_ptr<State> s_;
};

// Opens (and creates on first use) the database file `name`.
std::pair<std::shared_ptr<DB>, Error> Connect(const std::string& name, const Options& opts = {});
// The same, raising the error.
std::shared_ptr<DB> MustConnect(const std::string& name, const Options& opts = {});

}  // namespace sqon::sqlite
