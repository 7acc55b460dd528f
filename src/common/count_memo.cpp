#include "common/pager.h"

namespace common {

CountMemo::CountMemo(CommitNumber commits, std::chrono::steady_clock::duration maxAge, std::size_t capacity)
    : commits_(std::move(commits)), maxAge_(maxAge), capacity_(capacity) {}

bool CountMemo::fresh(const Entry& e, std::uint64_t commits,
                      std::chrono::steady_clock::time_point now) const {
  return e.commits == commits && now - e.taken < maxAge_;
}

std::int64_t CountMemo::Get(const std::string& key, const std::function<std::int64_t()>& count) {
  // Read before counting: a commit that lands while the count runs moves the
  // number past the one stored with it, so that count is not used again.
  const std::optional<std::uint64_t> commits = commits_();
  if (!commits) return count();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end() && fresh(it->second, *commits, now))
      return it->second.count;
  }
  const std::int64_t n = count();
  std::lock_guard lock(mu_);
  if (entries_.size() >= capacity_ && !entries_.contains(key)) {
    std::erase_if(entries_, [&](const auto& e) { return !fresh(e.second, *commits, now); });
    if (entries_.size() >= capacity_) entries_.clear();
  }
  entries_.insert_or_assign(key, Entry{n, *commits, now});
  return n;
}

}  // namespace common
