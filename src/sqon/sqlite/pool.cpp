#include "sqon/sqlite/pool.h"

namespace sqon::sqlite::detail {

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    giveBack();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() {
  giveBack();
}

void Lease::giveBack() {
  if (conn_ != nullptr) pool_->release(std::move(conn_));
  pool_.reset();
}

std::pair<Lease, Error> Pool::Acquire() {
  std::unique_lock lock(mu_);
  if (!freed_.wait_for(lock, std::chrono::milliseconds(kBusyTimeoutMs),
                       [&] { return !idle_.empty() || opts_.maxOpen == 0 || open_ < opts_.maxOpen; })) {
    return {Lease(), tov::New("database is busy: no free connection")};
  }
  if (!idle_.empty()) {
    std::unique_ptr<Conn> c = std::move(idle_.back());
    idle_.pop_back();
    return {Lease(shared_from_this(), std::move(c)), Error()};
  }
  ++open_;
  lock.unlock();
  auto [c, err] = Conn::Open(name_, opts_.statementCache, commits_, walRefused_);
  if (err) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return {Lease(), err};
  }
  return {Lease(shared_from_this(), std::move(c)), Error()};
}

void Pool::release(std::unique_ptr<Conn> conn) {
  // A connection left inside a transaction (a stray "BEGIN") must not reach
  // the next user: closing it rolls the transaction back.
  const bool reusable = sqlite3_get_autocommit(conn->handle()) != 0;
  std::unique_lock lock(mu_);
  if (reusable && idle_.size() < opts_.maxIdle) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  lock.unlock();
  freed_.notify_one();
  // A closing connection, if any, is closed here, outside the lock.
}

bool TurnGate::TryTakeFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!freed_.wait_for(lock, timeout, [&] { return !taken_; })) return false;
  taken_ = true;
  return true;
}

void TurnGate::Give() {
  {
    std::lock_guard lock(mu_);
    taken_ = false;
  }
  freed_.notify_one();
}

std::pair<WriteTurn, Error> Pool::TakeWriteTurn() {
  if (!opts_.serializeWrites) return {WriteTurn(), Error()};
  if (!writeTurn_.TryTakeFor(std::chrono::milliseconds(kBusyTimeoutMs))) {
    return {WriteTurn(), tov::New("database is locked")};
  }
  return {WriteTurn(&writeTurn_), Error()};
}

std::optional<std::uint64_t> Pool::Commits() const {
  // Read before the flag: a count taken from a connection that then turns
  // out not to count is never reported.
  const std::uint64_t n = commits_.load(std::memory_order_acquire);
  if (walRefused_.load(std::memory_order_acquire)) return std::nullopt;
  return n;
}

std::size_t Pool::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace sqon::sqlite::detail
