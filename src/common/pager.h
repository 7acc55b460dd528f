// common: pagination of list endpoints.
//
// At declaration time an endpoint describes its paging and adds the standard
// parameters to its handler:
//
//   auto pager = common::NewPager(20)
//                    .WithSortKeys({"created", "repo", "branch"})
//                    .WithOrderDesc(true);
//   for (auto& p : pager.Params()) handler->WithParams(p);
//
// At request time it reads them back, runs its SELECT through the pager and
// answers with a Paginated:
//
//   auto pager = common::GetPager(args).WithSortFunc(sortFunc);
//   sqon::Rows rows = pager.Query(db, "SELECT ... FROM builds WHERE repo=?", filter);
//   common::Paginated page{pager.Total(), pager.UpdateSortHeader(head), {}};
//   sqon::FetchRow(rows, [&](sqon::Record r) { page.List.push_back(...); return true; });
//
// Query runs two statements: the SELECT rewritten into a count (or takes the
// count from a CountMemo, when one is set and still holds it), then, only
// when the count is not 0, the SELECT itself with " ORDER BY <expr>[ DESC]"
// and " LIMIT ? OFFSET ?" appended. The order expression is SQL text: it is
// the sort function's mapping of the sort key, or, without a sort function,
// the key itself, which must then be a plain column name. Sort keys reach a
// Pager only through the declared "sort" parameter, whose rule admits the
// declared keys alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dyn/json.h"
#include "dyn/value.h"
#include "sqon/record.h"
#include "sqon/sqon.h"
#include "zub/arg/args.h"
#include "zub/param/param.h"

namespace common {

// What to order by: an SQL expression (empty for no ordering) and the
// direction.
struct Order {
  std::string Expr;
  bool Desc = false;
  bool operator==(const Order&) const = default;
};

// Maps a sort key, and the requested direction (none when the request did
// not say), to the expression to order by. Runs on request threads: it must
// keep no state.
using SortFunc = std::function<Order(const std::string& key, std::optional<bool> desc)>;

// Remembers the counts of list statements between requests, so that a large
// list looked at again and again, page after page, is counted once while it
// does not change. A count is used again only while the database's commit
// number stands where it stood before that count was taken, and for at most
// `maxAge`: the number sees the commits of this process alone, and the age
// bounds how long another process's writes to the same file go unseen.
// Without a commit number (the function returns none) nothing is
// remembered. At most `capacity` counts are kept; past that, the stale ones
// go, then all. Safe for concurrent use.
class CountMemo {
 public:
  using CommitNumber = std::function<std::optional<std::uint64_t>()>;
  explicit CountMemo(CommitNumber commits,
                     std::chrono::steady_clock::duration maxAge = std::chrono::seconds(1),
                     std::size_t capacity = 256);

  // The count remembered under `key`, or else what `count` returns, then
  // remembered under it. `count` runs outside the memo's lock.
  std::int64_t Get(const std::string& key, const std::function<std::int64_t()>& count);

 private:
  struct Entry {
    std::int64_t count = 0;
    std::uint64_t commits = 0;
    std::chrono::steady_clock::time_point taken;
  };
  bool fresh(const Entry& e, std::uint64_t commits, std::chrono::steady_clock::time_point now) const;

  const CommitNumber commits_;
  const std::chrono::steady_clock::duration maxAge_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

class Pager {
 public:
  // The sort keys offered to clients; the first is the default.
  Pager& WithSortKeys(std::vector<std::string> keys) &;
  Pager&& WithSortKeys(std::vector<std::string> keys) &&;
  Pager& WithOrderDesc(bool desc) &;
  Pager&& WithOrderDesc(bool desc) &&;
  Pager& WithSortFunc(SortFunc f) &;
  Pager&& WithSortFunc(SortFunc f) &&;
  // Counts through `memo` (which must outlive the Pager's queries), keyed by
  // the count statement and its arguments. It must serve one database only.
  Pager& WithCountMemo(CountMemo* memo) &;
  Pager&& WithCountMemo(CountMemo* memo) &&;

  // The paging parameters, in this order:
  //   page       int64, default 1, > 0 ("最小为1的整数"), help "返回的页码";
  //   limit      int64, default the page size, 1..1000 ("1~1000之间的整数"),
  //              help "每页返回条数";
  // and, when there is at least one sort key:
  //   sort       string, default the first key, one of the keys, help "排序字段名";
  //   desc       bool, default the WithOrderDesc value (none when unset),
  //              help "是否逆序排序";
  //   sort.keys  string, default the keys joined with ",".
  std::vector<std::shared_ptr<const zub::param::Param>> Params() const;

  // No sort key: no ordering. No sort function: the key itself, descending
  // when desc was given as true. Otherwise what the sort function says.
  Order Sort() const;

  // Counts the rows of `statement` (a SELECT with a FROM clause) into Total,
  // then returns the cursor of the requested page, or no cursor when the
  // count is 0 (the rows statement is then not run). The count statement is
  //   SELECT COUNT(*) FROM (<statement>) t         when it has a GROUP BY,
  //   SELECT COUNT(DISTINCT <columns>) FROM ...    for SELECT DISTINCT,
  //   SELECT COUNT(*) FROM ...                     otherwise.
  // The page's limit and offset follow `args` as int64 arguments. Raises
  // "Pager.Query: unsupported SQL statement" for any other statement,
  // "Pager.Query: invalid sort key '<key>'" when a key used without a sort
  // function is not a plain column name, and the errors of both statements
  // (without sqon's diagnostic lines for the rows statement).
  sqon::Rows Query(sqon::Operator& op, std::string_view statement, const sqon::Args& args);
  template <class... A>
  requires sqon::detail::Loose<A...> sqon::Rows Query(sqon::Operator& op, std::string_view statement,
                                                      const A&... args) {
    return Query(op, statement, sqon::Args{sqon::detail::arg(args)...});
  }

  // The count found by the last Query; 0 before.
  std::int64_t Total() const { return total_; }

  // Marks the header of a list: every Record loses "sortable"; each Record
  // whose "id" is a sort key gets "sortable" "true" and "order" "0", and the
  // chosen key's Record "order" "-1" (descending) or "1" (ascending).
  // Returns the same list.
  sqon::Records& UpdateSortHeader(sqon::Records& head) const;

 private:
  friend Pager NewPager(std::int64_t limit);
  friend Pager GetPager(const zub::arg::Args& args);

  std::optional<bool> desc_;
  std::string sort_;
  SortFunc sfunc_;
  CountMemo* memo_ = nullptr;
  std::vector<std::string> keys_;
  std::int64_t total_ = 0;
  std::int64_t offset_ = 0;
  std::int64_t limit_ = 0;  // 0 or less: the whole list
};

// A Pager for declarations, whose page size is `limit`.
Pager NewPager(std::int64_t limit);

// A Pager for one request, from its validated paging arguments: the sort key,
// the offered keys (from "sort.keys", only when a key is chosen), the
// direction when "desc" is present, and the window of page × limit. An offset
// beyond the int64 range stays at its largest value. The sort function is not
// carried by the request: set it again.
Pager GetPager(const zub::arg::Args& args);

// The reply of a list endpoint.
struct Paginated {
  std::int64_t Total = 0;
  sqon::Records Head;
  sqon::Records List;

  // {"head": [...], "list": [...], "total": n}; a Total below 0 is 0.
  dyn::Value ToDyn() const;
};

void WriteJSON(dyn::JsonWriter& w, const Paginated& p);
std::string ToJSON(const Paginated& p);

}  // namespace common
