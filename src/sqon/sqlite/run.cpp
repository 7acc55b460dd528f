#include "sqon/sqlite/run.h"

#include <limits>

namespace sqon::sqlite::detail {

namespace {

Error bindOne(sqlite3_stmt* st, int pos, const dyn::Value& v) {
  int rc = SQLITE_OK;
  if (v.IsNull()) {
    rc = sqlite3_bind_null(st, pos);
  } else if (const bool* b = v.If<bool>()) {
    rc = sqlite3_bind_int(st, pos, *b ? 1 : 0);
  } else if (const dyn::Int* i = v.If<dyn::Int>()) {
    rc = sqlite3_bind_int64(st, pos, i->value);
  } else if (const dyn::Uint* u = v.If<dyn::Uint>();
             u != nullptr && u->value <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    rc = sqlite3_bind_int64(st, pos, static_cast<sqlite3_int64>(u->value));
  } else if (const double* d = v.If<double>()) {
    rc = sqlite3_bind_double(st, pos, *d);
  } else if (const std::string* s = v.If<std::string>()) {
    rc = sqlite3_bind_text64(st, pos, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    return tov::Errorf("sqon: argument %d of type %s cannot be bound", pos - 1, v.TypeName());
  }
  if (rc != SQLITE_OK) return tov::New(sqlite3_errmsg(sqlite3_db_handle(st)));
  return Error();
}

Error bindAll(sqlite3_stmt* st, const Args& args) {
  const int want = sqlite3_bind_parameter_count(st);
  if (static_cast<std::size_t>(want) != args.size()) {
    return tov::Errorf("sqon: the statement takes %d arguments, got %d", want,
                       static_cast<std::int64_t>(args.size()));
  }
  for (int i = 0; i < want; ++i) {
    if (Error err = bindOne(st, i + 1, args[i])) return err;
  }
  return Error();
}

// Prepares and binds; takes the write turn when the statement writes.
std::pair<Stmt, Error> prepare(const Site& site, std::string_view sql, const Args& args, WriteTurn& turn) {
  auto [stmt, err] = site.conn.Prepare(sql);
  if (err) return {Stmt(), err};
  if (Error e = bindAll(stmt.get(), args)) return {Stmt(), e};
  if (site.takeTurn && !sqlite3_stmt_readonly(stmt.get())) {
    auto [t, e] = site.pool.TakeWriteTurn();
    if (e) return {Stmt(), e};
    turn = std::move(t);
  }
  return {std::move(stmt), Error()};
}

class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(Lease lease, WriteTurn turn, Stmt stmt, bool pending)
      : lease_(std::move(lease)),
        turn_(std::move(turn)),
        stmt_(std::move(stmt)),
        pending_(pending),
        done_(!pending) {
    sqlite3_stmt* st = stmt_.get();
    const int n = sqlite3_column_count(st);
    names_.reserve(n);
    for (int i = 0; i < n; ++i) names_.emplace_back(sqlite3_column_name(st, i));
  }

  const std::vector<std::string>& Columns() const override { return names_; }

  bool Next() override {
    if (pending_) {
      pending_ = false;
      return true;
    }
    if (done_) return false;
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    done_ = true;
    if (rc != SQLITE_DONE) err_ = stmt_.conn().LastError();
    return false;
  }

  std::optional<std::string_view> Column(int i) override {
    sqlite3_stmt* st = stmt_.get();
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    if (text == nullptr) {
      // A non-NULL value without text: the conversion ran out of memory.
      if (!err_) err_ = stmt_.conn().LastError();
      return std::string_view();
    }
    return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
  }

  Error Err() const override { return err_; }

 private:
  // Destroyed in reverse: the statement is reset (ending its implicit
  // transaction) before the write turn and the connection are given back.
  Lease lease_;
  WriteTurn turn_;
  Stmt stmt_;
  std::vector<std::string> names_;
  bool pending_;  // the first row was stepped to by QueryOn and not yet handed out
  bool done_;
  Error err_;
};

}  // namespace

std::pair<Result, Error> ExecOn(const Site& site, std::string_view sql, const Args& args) {
  WriteTurn turn;
  auto [stmt, err] = prepare(site, sql, args, turn);
  if (err) return {Result{}, err};
  sqlite3* db = site.conn.handle();
  // Both counters belong to the connection and may be left over from its
  // previous user: start them afresh for this statement.
  sqlite3_set_last_insert_rowid(db, 0);
  const sqlite3_int64 before = sqlite3_total_changes64(db);
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return {Result{}, site.conn.LastError()};
  Result r;
  r.lastInsertId = sqlite3_last_insert_rowid(db);
  r.rowsAffected = sqlite3_total_changes64(db) != before ? sqlite3_changes64(db) : 0;
  return {r, Error()};
}

std::pair<Rows, Error> QueryOn(const Site& site, Lease lease, std::string_view sql, const Args& args) {
  WriteTurn turn;
  auto [stmt, err] = prepare(site, sql, args, turn);
  if (err) return {Rows(), err};
  // Step once here, so that a statement failing at run time is reported by
  // Query with its text and arguments rather than later while reading.
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return {Rows(), site.conn.LastError()};
  return {Rows(std::make_unique<SqliteCursor>(std::move(lease), std::move(turn), std::move(stmt),
                                              rc == SQLITE_ROW)),
          Error()};
}

}  // namespace sqon::sqlite::detail
