/*
 * Turns a Range header into byte ranges checked against the served size. ParseRange splits the
 * list after "bytes=" at commas, and parseItem clamps each item to the size. worthSending then
 * decides whether the list is sent or replaced by the whole. A malformed item fails the whole
 * header, while items past the end are reported only when none at all falls inside.
 */
#include "net/range.h"

#include <algorithm>
#include <optional>

#include "sys/text.h"

namespace net {

namespace {

std::optional<std::uint64_t> parseCount(std::string_view s) {
  // Nineteen decimal digits stay below 2^64, so the loop below cannot overflow; longer counts are
  // refused rather than checked.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

RangeRequest invalid() {
  return RangeRequest{{}, "invalid range", false};
}

// One "a-b", "a-" or "-n" item: the range, none when it starts past the end
// (noOverlap), or false when malformed.
bool parseItem(std::string_view item, std::uint64_t size, std::optional<ByteRange>& out) {
  const std::size_t dash = item.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view start = sys::TrimBlanks(item.substr(0, dash));
  const std::string_view end = sys::TrimBlanks(item.substr(dash + 1));
  if (start.empty()) {
    const auto n = parseCount(end);
    if (!n) return false;
    // A suffix longer than the whole selects the whole. With size 10, "-4" gives {6, 4} and "-40"
    // gives {0, 10}. "-0" gives an empty range, which ParseRange counts as not overlapping.
    const std::uint64_t suffix = std::min(*n, size);
    out = ByteRange{size - suffix, suffix};
    return true;
  }
  const auto first = parseCount(start);
  if (!first) return false;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!end.empty()) {
    const auto given = parseCount(end);
    if (!given || *first > *given) return false;
    last = std::min(last, *given);
  }
  // A start at or past the end succeeds but leaves out empty: the item is well formed yet selects
  // nothing. With size 10, "3-100" gives {3, 7} and "10-" gives nothing.
  if (*first >= size) return true;
  out = ByteRange{*first, last - *first + 1};
  return true;
}

// Ranges that would make the reply larger than the whole, or cost more
// work than they save.
bool worthSending(const std::vector<ByteRange>& ranges, std::uint64_t size) {
  if (ranges.size() > kMaxRanges) return false;
  std::uint64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  if (total > size) return false;
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // Ranges that merely touch, such as {0, 5} and {5, 5}, pass; any shared byte refuses the list.
    if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return false;
  }
  return true;
}

}  // namespace

std::string ByteRange::ContentRange(std::uint64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

RangeRequest ParseRange(std::string_view header, std::uint64_t size) {
  RangeRequest out;
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return invalid();
  bool noOverlap = false;
  std::string_view list = header.substr(kPrefix.size());
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view item = sys::TrimBlanks(list.substr(0, comma));
    if (!item.empty()) {
      std::optional<ByteRange> r;
      if (!parseItem(item, size, r)) return invalid();
      if (r && r->length > 0) {
        out.ranges.push_back(*r);
      } else {
        noOverlap = true;
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (noOverlap && out.ranges.empty()) return RangeRequest{{}, "invalid range: failed to overlap", true};
  if (!worthSending(out.ranges, size)) out.ranges.clear();
  return out;
}

}  // namespace net
