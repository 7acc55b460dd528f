// The connections of one DB handle, and the write turn they share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sqon/sqlite/conn.h"
#include "sqon/sqlite/sqlite.h"

namespace sqon::sqlite::detail {

class Pool;

// A connection lent to one statement, cursor or transaction; destruction
// gives it back.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  void giveBack();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// The process-wide turn to write. A mutex and a condition variable rather
// than std::timed_mutex, whose timed lock thread sanitizers cannot follow.
class TurnGate {
 public:
  bool TryTakeFor(std::chrono::milliseconds timeout);
  void Give();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool taken_ = false;
};

// Held while a statement writes; empty when writes are not serialized.
class WriteTurn {
 public:
  WriteTurn() = default;
  explicit WriteTurn(TurnGate* gate) : gate_(gate) {}
  WriteTurn(WriteTurn&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
  WriteTurn& operator=(WriteTurn&& o) noexcept {
    if (this != &o) {
      release();
      gate_ = std::exchange(o.gate_, nullptr);
    }
    return *this;
  }
  ~WriteTurn() { release(); }

 private:
  void release() {
    if (gate_ != nullptr) std::exchange(gate_, nullptr)->Give();
  }
  TurnGate* gate_ = nullptr;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string name, Options opts) : name_(std::move(name)), opts_(opts) {}

  std::pair<Lease, Error> Acquire();
  // The write turn, or an empty lock when writes are not serialized. Waits at
  // most the busy timeout and then fails as SQLite would: "database is locked".
  std::pair<WriteTurn, Error> TakeWriteTurn();
  std::size_t Open() const;
  // Transactions committed through the pool's connections; none when one of
  // them could not count (its file is not journaled in WAL mode).
  std::optional<std::uint64_t> Commits() const;

 private:
  friend class Lease;
  void release(std::unique_ptr<Conn> conn);

  const std::string name_;
  const Options opts_;
  // Before the connections, which count into them until they are closed.
  std::atomic<std::uint64_t> commits_{0};
  std::atomic<bool> walRefused_{false};
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t open_ = 0;
  TurnGate writeTurn_;
};

}  // namespace sqon::sqlite::detail
