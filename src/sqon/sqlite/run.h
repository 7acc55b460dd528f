// Running statements on one connection: shared by DB and Tx.
#pragma once

#include "sqon/sqlite/pool.h"

namespace sqon::sqlite::detail {

// How a statement gets its connection and the write turn: a DB statement
// brings a lease of its own and takes the turn when it writes; a transaction's
// statement borrows the transaction's connection, which already holds the turn.
struct Site {
  Conn& conn;
  Pool& pool;
  bool takeTurn;
};

std::pair<Result, Error> ExecOn(const Site& site, std::string_view sql, const Args& args);
// The cursor keeps `lease` (empty for a transaction) until it is closed.
std::pair<Rows, Error> QueryOn(const Site& site, Lease lease, std::string_view sql, const Args& args);

}  // namespace sqon::sqlite::detail
