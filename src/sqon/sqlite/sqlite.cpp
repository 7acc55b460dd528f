/*
 * Implements the DB handle and its transactions over one shared pool. DB statements each lease a
 * connection and take the write turn only when they write; Query hands its lease to the cursor,
 * which keeps the connection until it is closed. Begin takes the turn, then a connection, then
 * opens the transaction, and its statements reuse both.
 */
#include "sqon/sqlite/sqlite.h"

#include "sqon/sqlite/pool.h"
#include "sqon/sqlite/run.h"

namespace sqon::sqlite {

using detail::Lease;
using detail::Site;

DB::DB(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
DB::~DB() = default;

std::pair<Result, Error> DB::Exec(std::string_view sql, const Args& args) {
  auto [lease, err] = pool_->Acquire();
  if (err) return {Result{}, err};
  // The lease outlives ExecOn's statement, so the statement is reset before the connection goes
  // back to the pool at return.
  return detail::ExecOn(Site{*lease, *pool_, true}, sql, args);
}

std::pair<Rows, Error> DB::Query(std::string_view sql, const Args& args) {
  auto [lease, err] = pool_->Acquire();
  if (err) return {Rows(), err};
  // The reference is taken before the lease is moved into the call, whose argument order is
  // unspecified; it stays valid because moving the lease moves only the owning pointer.
  detail::Conn& conn = *lease;
  return detail::QueryOn(Site{conn, *pool_, true}, std::move(lease), sql, args);
}

std::size_t DB::OpenConnections() const {
  return pool_->Open();
}

std::optional<std::uint64_t> DB::Commits() const {
  return pool_->Commits();
}

struct Tx::State {
  std::shared_ptr<detail::Pool> pool;
  Lease lease;
  detail::WriteTurn turn;  // released by finish, after the transaction ended
  bool done = false;
};

std::pair<std::unique_ptr<Tx>, Error> DB::Begin() {
  auto s = std::make_unique<Tx::State>();
  s->pool = pool_;
  // On any failure below, the local turn and lease are given back by their destructors.
  auto [turn, terr] = pool_->TakeWriteTurn();
  if (terr) return {nullptr, terr};
  auto [lease, lerr] = pool_->Acquire();
  if (lerr) return {nullptr, lerr};
  if (sqlite3_exec(lease->handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return {nullptr, lease->LastError()};
  }
  s->turn = std::move(turn);
  s->lease = std::move(lease);
  return {std::make_unique<Tx>(std::move(s)), Error()};
}

Tx::Tx(std::unique_ptr<State> s) : s_(std::move(s)) {}

Tx::~Tx() {
  if (!s_->done) Rollback();
}

std::pair<Result, Error> Tx::Exec(std::string_view sql, const Args& args) {
  if (s_->done) return {Result{}, tov::New("sqon: transaction has already ended")};
  return detail::ExecOn(Site{*s_->lease, *s_->pool, false}, sql, args);
}

std::pair<Rows, Error> Tx::Query(std::string_view sql, const Args& args) {
  if (s_->done) return {Rows(), tov::New("sqon: transaction has already ended")};
  return detail::QueryOn(Site{*s_->lease, *s_->pool, false}, Lease(), sql, args);
}

Error Tx::Commit() {
  return finish("COMMIT");
}
Error Tx::Rollback() {
  return finish("ROLLBACK");
}

Error Tx::finish(std::string_view sql) {
  if (s_->done) return tov::New("sqon: transaction has already ended");
  // Marked done before the statement runs, so even a failed COMMIT or ROLLBACK ends the Tx, and
  // the destructor does not try again.
  s_->done = true;
  Error err;
  if (sqlite3_exec(s_->lease->handle(), std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    err = s_->lease->LastError();
  }
  // A failed COMMIT can leave the transaction open; the pool then closes the
  // connection instead of reusing it, which rolls it back.
  s_->lease = Lease();
  // The turn is given back last, so a connection left in a transaction by a failed COMMIT is
  // closed before another writer can take the turn.
  s_->turn = detail::WriteTurn();
  return err;
}

std::pair<std::shared_ptr<DB>, Error> Connect(const std::string& name, const Options& opts) {
  auto pool = std::make_shared<detail::Pool>(name, opts);
  // Open the first connection now, so that a file that cannot be opened is
  // reported here rather than by the first statement.
  auto [lease, err] = pool->Acquire();
  // The probe lease goes back to the pool as this function returns, and stays idle when maxIdle
  // allows.
  if (err) return {nullptr, err};
  return {std::make_shared<DB>(std::move(pool)), Error()};
}

std::shared_ptr<DB> MustConnect(const std::string& name, const Options& opts) {
  auto [db, err] = Connect(name, opts);
  if (err) throw err;
  return db;
}

}  // namespace sqon::sqlite
