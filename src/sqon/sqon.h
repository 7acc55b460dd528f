// sqon: a thin layer for running SQL with positional "?" arguments.
//
// An Operator (a database handle, a transaction) runs statements and returns
// errors. The helpers below run statements on an Operator and raise instead:
// Query and Exec first log the failing statement through tov::Log
//   [sqon] ERR: <error text>
//   [sqon] SQL: <statement>
//   [sqon]   ARG<i> (<type>): <value>        (one line per argument)
// and then throw the error. Callers never test SQL errors themselves.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dyn/value.h"
#include "sqon/record.h"
#include "tov/tov.h"

namespace sqon {

using Error = dyn::Error;
// Positional arguments: text, int64, null or bool.
using Args = std::vector<dyn::Value>;

struct Result {
  std::int64_t lastInsertId = 0;  // 0 when the statement inserted no row
  std::int64_t rowsAffected = 0;
};

// What a driver implements to hand out rows one at a time.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual const std::vector<std::string>& Columns() const = 0;
  // Moves to the next row; false at the end or on failure (see Err).
  virtual bool Next() = 0;
  // Column i of the current row as raw bytes, nullopt for SQL NULL. Valid
  // until the next call of Next.
  virtual std::optional<std::string_view> Column(int i) = 0;
  // The failure that ended the iteration or spoiled a Column, if any.
  virtual Error Err() const = 0;
};

// An open row cursor, or none (default constructed). Destruction or Close
// releases the statement and the connection behind it.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::unique_ptr<Cursor> c) : c_(std::move(c)) {}

  explicit operator bool() const { return c_ != nullptr; }
  Cursor* operator->() const { return c_.get(); }
  void Close() { c_.reset(); }

 private:
  std::unique_ptr<Cursor> c_;
};

// The result of a single-row query: an error, no row, or the first row's
// columns (nullopt for SQL NULL).
class Row {
 public:
  Row() = default;
  explicit Row(Error err) : err_(std::move(err)) {}
  explicit Row(std::vector<std::optional<std::string>> columns) : columns_(std::move(columns)) {}

  const Error& Err() const { return err_; }
  bool Found() const { return columns_.has_value(); }
  const std::vector<std::optional<std::string>>& Columns() const { return *columns_; }

 private:
  Error err_;
  std::optional<std::vector<std::optional<std::string>>> columns_;
};

class Operator {
 public:
  virtual ~Operator() = default;
  virtual std::pair<Result, Error> Exec(std::string_view sql, const Args& args) = 0;
  virtual std::pair<Rows, Error> Query(std::string_view sql, const Args& args) = 0;
  // The first row of Query; the cursor is closed before it returns.
  virtual Row QueryRow(std::string_view sql, const Args& args);
};

// Runs a statement; logs and raises on failure.
Result Exec(Operator& op, std::string_view sql, const Args& args);
// Opens a cursor; logs and raises on failure. Read it with FetchRow.
Rows Query(Operator& op, std::string_view sql, const Args& args);
// The first row, or nullopt when there is none. Fails like Query.
std::optional<Record> QueryRow(Operator& op, std::string_view sql, const Args& args);

// Calls fn with each row as a fresh Record (null for SQL NULL, text for the
// rest) until fn returns false. Does nothing for no cursor; closes the cursor
// on every way out; raises reading failures.
void FetchRow(Rows& rows, const std::function<bool(Record)>& fn);
void FetchRow(Rows&& rows, const std::function<bool(Record)>& fn);

inline std::int64_t LastInsertId(const Result& r) {
  return r.lastInsertId;
}
inline std::int64_t RowsAffected(const Result& r) {
  return r.rowsAffected;
}

namespace detail {
// Integers of any width travel as int64, so the failure report names them so.
template <class T>
dyn::Value arg(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return dyn::Value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return dyn::Value::OfInt64(v);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return v ? dyn::Value(*v) : dyn::Value();
  } else {
    return dyn::Value(v);
  }
}

template <class... A>
concept Loose = (!std::same_as<std::decay_t<A>, Args> && ...);

void scanColumn(const std::optional<std::string>& col, std::string* dest);
void scanColumn(const std::optional<std::string>& col, std::optional<std::string>* dest);
void scanColumn(const std::optional<std::string>& col, std::int64_t* dest);
void scanColumn(const std::optional<std::string>& col, int* dest);
void scanColumn(const std::optional<std::string>& col, double* dest);
void scanColumn(const std::optional<std::string>& col, bool* dest);
void scanColumn(const std::optional<std::string>& col, Value* dest);
bool scanBegin(const Row& row, std::size_t destinations);
}  // namespace detail

template <class... A>
requires detail::Loose<A...> Result Exec(Operator& op, std::string_view sql, const A&... args) {
  return Exec(op, sql, Args{detail::arg(args)...});
}
template <class... A>
requires detail::Loose<A...> Rows Query(Operator& op, std::string_view sql, const A&... args) {
  return Query(op, sql, Args{detail::arg(args)...});
}
template <class... A>
requires detail::Loose<A...> std::optional<Record> QueryRow(Operator& op, std::string_view sql,
                                                            const A&... args) {
  return QueryRow(op, sql, Args{detail::arg(args)...});
}

// Reads a single-row result into the destinations, one per column: true when
// there was a row, false when there was none. With no destinations it only
// tells whether a row exists. Raises the query's error, a count mismatch, and
// values that do not fit their destination (NULL fits only std::optional and
// Value; text into a number must be a decimal number).
template <class... T>
bool Scan(const Row& row, T*... dest) {
  if (!detail::scanBegin(row, sizeof...(T))) return false;
  std::size_t i = 0;
  (detail::scanColumn(row.Columns()[i++], dest), ...);
  return true;
}

}  // namespace sqon
