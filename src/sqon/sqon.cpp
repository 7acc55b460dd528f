/*
 * Implements the driver-independent helpers. QueryRow copies the first row's columns into a Row;
 * the free Exec and Query log a failure through report and then throw it. FetchRow turns each
 * cursor row into a Record and closes the cursor however it ends. Scan's helpers check a Row and
 * convert its text columns into typed destinations.
 */
#include "sqon/sqon.h"

#include <charconv>
#include <limits>

namespace sqon {

namespace {

void report(const Error& err, std::string_view sql, const Args& args) {
  tov::Log("[sqon] ERR: %s", err.Message());
  tov::Log("[sqon] SQL: %s", sql);
  for (std::size_t i = 0; i < args.size(); ++i) {
    tov::Log("[sqon]   ARG%d (%T): %v", static_cast<std::int64_t>(i), args[i], args[i]);
  }
}

// Closes the cursor when FetchRow ends, however it ends.
struct CloseOnExit {
  Rows& rows;
  ~CloseOnExit() { rows.Close(); }
};

}  // namespace

Row Operator::QueryRow(std::string_view sql, const Args& args) {
  auto [rows, err] = Query(sql, args);
  // The cursor is closed when rows goes out of scope, on every return below.
  if (err) return Row(std::move(err));
  if (!rows->Next()) {
    if (Error e = rows->Err()) return Row(std::move(e));
    return Row();
  }
  std::vector<std::optional<std::string>> columns;
  columns.reserve(rows->Columns().size());
  for (int i = 0; i < static_cast<int>(rows->Columns().size()); ++i) {
    auto col = rows->Column(i);
    columns.emplace_back(col ? std::optional<std::string>(*col) : std::nullopt);
  }
  // Checked after reading the columns, because reading a column can itself record a failure.
  if (Error e = rows->Err()) return Row(std::move(e));
  return Row(std::move(columns));
}

Result Exec(Operator& op, std::string_view sql, const Args& args) {
  auto [result, err] = op.Exec(sql, args);
  if (err) {
    report(err, sql, args);
    throw err;
  }
  return result;
}

Rows Query(Operator& op, std::string_view sql, const Args& args) {
  auto [rows, err] = op.Query(sql, args);
  if (err) {
    report(err, sql, args);
    throw err;
  }
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(rows);
}

std::optional<Record> QueryRow(Operator& op, std::string_view sql, const Args& args) {
  std::optional<Record> first;
  // The callback returns false after the first record, so only one row is read; a failing Query
  // throws before FetchRow runs.
  FetchRow(Query(op, sql, args), [&](Record r) {
    first = std::move(r);
    return false;
  });
  return first;
}

void FetchRow(Rows& rows, const std::function<bool(Record)>& fn) {
  if (!rows) return;
  CloseOnExit closer{rows};
  const std::vector<std::string>& names = rows->Columns();
  while (rows->Next()) {
    Record r;
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
      auto col = rows->Column(i);
      r.Set(names[i], col ? Value(*col) : Value());
    }
    // Checked before fn, so a row with a spoiled column is never handed out.
    if (Error e = rows->Err()) throw e;
    if (!fn(std::move(r))) return;
  }
  // Next returns false both at the end and on failure; only Err tells them apart.
  if (Error e = rows->Err()) throw e;
}

void FetchRow(Rows&& rows, const std::function<bool(Record)>& fn) {
  FetchRow(rows, fn);
}

namespace detail {

bool scanBegin(const Row& row, std::size_t destinations) {
  if (row.Err()) throw row.Err();
  if (!row.Found()) return false;
  // Zero destinations only asks whether a row exists, so no count is checked.
  if (destinations != 0 && destinations != row.Columns().size()) {
    throw tov::Errorf("sqon.Scan: %d destinations for %d columns", static_cast<std::int64_t>(destinations),
                      static_cast<std::int64_t>(row.Columns().size()));
  }
  return true;
}

namespace {

const std::string& notNull(const std::optional<std::string>& col, std::string_view into) {
  if (!col) throw tov::Errorf("sqon.Scan: NULL does not fit %s", into);
  return *col;
}

template <class N>
N parseNumber(const std::optional<std::string>& col, std::string_view into) {
  const std::string& s = notNull(col, into);
  N n{};
  // The whole text must be consumed: "12abc" stops at 'a' and fails, and " 12" or "+5" fail
  // because from_chars skips no space and takes no plus sign. A value beyond the type's range,
  // such as "3000000000" for int, fails too.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    throw tov::Errorf("sqon.Scan: %q does not fit %s", s, into);
  }
  return n;
}

}  // namespace

void scanColumn(const std::optional<std::string>& col, std::string* dest) {
  *dest = notNull(col, "string");
}

void scanColumn(const std::optional<std::string>& col, std::optional<std::string>* dest) {
  *dest = col;
}

void scanColumn(const std::optional<std::string>& col, std::int64_t* dest) {
  *dest = parseNumber<std::int64_t>(col, "int64");
}

void scanColumn(const std::optional<std::string>& col, int* dest) {
  *dest = parseNumber<int>(col, "int");
}

void scanColumn(const std::optional<std::string>& col, double* dest) {
  *dest = parseNumber<double>(col, "float64");
}

void scanColumn(const std::optional<std::string>& col, bool* dest) {
  const std::string& s = notNull(col, "bool");
  // Only these four exact spellings are accepted; "TRUE" or "2" raise.
  if (s == "1" || s == "true") {
    *dest = true;
  } else if (s == "0" || s == "false") {
    *dest = false;
  } else {
    throw tov::Errorf("sqon.Scan: %q does not fit bool", s);
  }
}

void scanColumn(const std::optional<std::string>& col, Value* dest) {
  *dest = col ? Value(*col) : Value();
}

}  // namespace detail

}  // namespace sqon
