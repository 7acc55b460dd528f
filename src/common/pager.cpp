/*
 * Builds a Pager in two phases. At declaration, the With* setters fill it and Params turns it into
 * the page, limit and sort parameters. At request time, GetPager builds a new Pager from that
 * request's validated arguments. The declared keys reach the request only through the sort.keys
 * parameter. The sort function and the count memo travel in no argument, so they must be set again
 * on the request Pager.
 */
#include "common/pager.h"

#include <limits>

#include "common/texts.h"
#include "zub/param/checker.h"

namespace common {

namespace param = zub::param;

Pager& Pager::WithSortKeys(std::vector<std::string> keys) & {
  keys_ = std::move(keys);
  return *this;
}
// The rvalue form calls the lvalue one on *this and moves the result, so a chain begun on a
// temporary, as in NewPager(20).WithSortKeys(...), can be moved into a variable.
Pager&& Pager::WithSortKeys(std::vector<std::string> keys) && {
  return std::move(WithSortKeys(std::move(keys)));
}

Pager& Pager::WithOrderDesc(bool desc) & {
  desc_ = desc;
  return *this;
}
Pager&& Pager::WithOrderDesc(bool desc) && {
  return std::move(WithOrderDesc(desc));
}

Pager& Pager::WithSortFunc(SortFunc f) & {
  sfunc_ = std::move(f);
  return *this;
}
Pager&& Pager::WithSortFunc(SortFunc f) && {
  return std::move(WithSortFunc(std::move(f)));
}
Pager& Pager::WithCountMemo(CountMemo* memo) & {
  memo_ = memo;
  return *this;
}
Pager&& Pager::WithCountMemo(CountMemo* memo) && {
  return std::move(WithCountMemo(memo));
}

namespace {

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Keeps empty pieces: "a,,b" gives {"a", "", "b"} and "" gives {""}, so join followed by split
// gives back any keys that contain no comma.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1) {
    out.push_back(text.substr(start, at - start));
  }
  out.push_back(text.substr(start));
  return out;
}

// (page - 1) × limit, held at the largest offset when it would overflow: such
// a page lies beyond any table, and the window then simply comes back empty.
std::int64_t pageOffset(std::int64_t page, std::int64_t limit) {
  std::int64_t offset = 0;
  // The caller passes only page ≥ 1, so page - 1 cannot overflow; only the product can. For
  // example, page 3 with limit 20 gives 40.
  if (__builtin_mul_overflow(page - 1, limit, &offset)) return std::numeric_limits<std::int64_t>::max();
  return offset;
}

}  // namespace

std::vector<std::shared_ptr<const param::Param>> Pager::Params() const {
  std::vector<std::shared_ptr<const param::Param>> out;
  out.push_back(
      param::New<param::Int64>("page")
          ->WithDefault(1)
          ->WithCheckers(param::ValueGreaterThan<param::Int64>(0).WithHelp(texts::PageNumberRule.Key()))
          ->WithHelp(texts::PageNumber.Key()));
  out.push_back(
      param::New<param::Int64>("limit")
          ->WithDefault(limit_)
          ->WithCheckers(param::ValueBetween<param::Int64>(1, 1000).WithHelp(texts::PageLimitRule.Key()))
          ->WithHelp(texts::PageLimit.Key()));
  if (keys_.empty()) return out;

  out.push_back(param::New<std::string>("sort")
                    ->WithDefault(keys_.front())
                    ->WithCheckers(param::ValueIsOneOf<std::string>(keys_))
                    ->WithHelp(texts::SortKey.Key()));
  auto desc = param::New<bool>("desc")->WithHelp(texts::SortDescending.Key());
  // Without WithOrderDesc the parameter has no default, leaving the direction to the request and,
  // failing that, to the sort function.
  if (desc_) desc->WithDefault(*desc_);
  out.push_back(desc);
  // No checker: its value is the declared key list, which GetPager reads back.
  out.push_back(param::New<std::string>("sort.keys")->WithDefault(join(keys_, ',')));
  return out;
}

Pager NewPager(std::int64_t limit) {
  Pager p;
  p.limit_ = limit;
  return p;
}

Pager GetPager(const zub::arg::Args& args) {
  namespace arg = zub::arg;
  Pager p;
  p.sort_ = arg::Get<std::string>(args, "sort");
  p.limit_ = arg::Get<param::Int64>(args, "limit");
  if (!p.sort_.empty()) p.keys_ = split(arg::Get<std::string>(args, "sort.keys"), ',');
  if (args.Has("desc")) p.desc_ = arg::Get<bool>(args, "desc");
  const std::int64_t page = arg::Get<param::Int64>(args, "page");
  // A limit of 0 or less, or a page below 1, leaves the offset at 0.
  if (p.limit_ > 0 && page > 0) p.offset_ = pageOffset(page, p.limit_);
  return p;
}

Order Pager::Sort() const {
  if (sort_.empty()) return {};
  if (!sfunc_) return {sort_, desc_.value_or(false)};
  return sfunc_(sort_, desc_);
}

sqon::Records& Pager::UpdateSortHeader(sqon::Records& head) const {
  // Cleared first, so a header passed in again keeps no mark from an earlier call.
  for (sqon::Record& column : head) column.Erase("sortable");
  for (const std::string& key : keys_) {
    for (sqon::Record& column : head) {
      const sqon::Value* id = column.Find("id");
      if (id == nullptr || id->IfText() == nullptr || *id->IfText() != key) continue;
      column.Set("sortable", "true");
      // Every sortable column starts at 0 and only the chosen key's column is then overwritten.
      // For example, sort_ "repo" with desc_ true gives repo -1 and every other key 0.
      column.Set("order", "0");
      if (key == sort_) column.Set("order", desc_.value_or(false) ? "-1" : "1");
    }
  }
  return head;
}

}  // namespace common
