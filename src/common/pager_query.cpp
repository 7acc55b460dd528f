#include <re2/re2.h>

#include <optional>

#include "common/pager.h"
#include "dyn/json.h"
#include "sys/text.h"
#include "tov/tov.h"

namespace common {

namespace {

// The parts of a SELECT that the count statement is made of.
struct Select {
  bool distinct = false;
  std::string columns;  // the selected expressions, up to the first " FROM "
  std::string rest;     // " FROM ..." to the end, with one blank in front
};

std::optional<Select> parseSelect(std::string_view statement) {
  static const RE2 select(R"((?is)^SELECT\s+(DISTINCT\s+)?(.+?)\s+(FROM\s+.+)$)");
  std::string distinct, columns, rest;
  if (!RE2::FullMatch(sys::TrimSpace(statement), select, &distinct, &columns, &rest)) return std::nullopt;
  return Select{!sys::TrimSpace(distinct).empty(), std::string(sys::TrimSpace(columns)),
                " " + std::string(sys::TrimSpace(rest))};
}

// A grouped statement yields one row per group, so only counting the rows of
// the whole statement gives its length. "GROUP" and "BY" may be apart by any
// white space: a statement written over several lines must not be counted
// group by group.
std::string countStatement(std::string_view statement, const Select& s) {
  static const RE2 groupBy(R"((?i)GROUP\s+BY)");
  if (RE2::PartialMatch(s.rest, groupBy)) return "SELECT COUNT(*) FROM (" + std::string(statement) + ") t";
  if (s.distinct) return "SELECT COUNT(DISTINCT " + s.columns + ")" + s.rest;
  return "SELECT COUNT(*)" + s.rest;
}

// Without a sort function the sort key itself is the order expression, so it
// may only name a column.
bool isColumnName(const std::string& key) {
  static const RE2 column(R"([A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)?)");
  return RE2::FullMatch(key, column);
}

// The memo's key of a count: its text, then each argument with its type, the
// value written as JSON so that no text can pass for another.
std::string memoKey(const std::string& count, const sqon::Args& args) {
  std::string key = count;
  for (const auto& a : args) key += '\x1f' + a.TypeName() + ':' + dyn::ToJSON(a);
  return key;
}

}  // namespace

sqon::Rows Pager::Query(sqon::Operator& op, std::string_view statement, const sqon::Args& args) {
  const std::optional<Select> select = parseSelect(statement);
  tov::Assert(select.has_value(), "Pager.Query: unsupported SQL statement");

  const std::string count = countStatement(statement, *select);
  const auto countRows = [&] {
    std::int64_t n = 0;
    sqon::Scan(op.QueryRow(count, args), &n);
    return n;
  };
  total_ = 0;  // what Total says when counting fails
  total_ = memo_ != nullptr ? memo_->Get(memoKey(count, args), countRows) : countRows();
  if (total_ == 0) return {};

  std::string sql(statement);
  const Order order = Sort();
  if (!order.Expr.empty()) {
    if (!sfunc_) tov::Assert(isColumnName(sort_), "Pager.Query: invalid sort key '%s'", sort_);
    sql += " ORDER BY " + order.Expr;
    if (order.Desc) sql += " DESC";
  }
  sqon::Args all = args;
  if (limit_ > 0) {
    sql += " LIMIT ? OFFSET ?";
    all.push_back(dyn::Value::OfInt64(limit_));
    all.push_back(dyn::Value::OfInt64(offset_));
  }
  auto [rows, err] = op.Query(sql, all);
  tov::Assert(err);
  return std::move(rows);
}

}  // namespace common
