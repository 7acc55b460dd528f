/*
 * Runs one retention pass and the janitor thread that repeats it. Sweep gathers expired finished
 * builds from two queries into one ascending id set, removes each build's artifact directory,
 * checksum file and log and then its row, then removes worktrees of branches git no longer lists,
 * logs what went, and last trims the cache when configured. Janitor's thread sweeps at once and
 * then after each interval until the destructor sets stop_ and wakes it.
 */
#include "internal/retention/retention.h"

#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>

#include "internal/checksum/checksum.h"
#include "internal/db/db.h"
#include "internal/gitutil/gitutil.h"
#include "qel/qel.h"
#include "tov/tov.h"

namespace vornake::retention {

namespace fs = std::filesystem;

namespace {

// Both the queries that choose builds and the select and delete in deleteBuild repeat this filter,
// so a build that became queued or running after its id was collected is still left alone.
constexpr const char* kFinished = "status IN ('success','failed','cancelled')";

// Zero-padded, largest field first, so a text comparison in SQL orders these stamps as times.
std::string localStamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

// Finished builds beyond the rules, oldest first.
std::vector<std::int64_t> expiredBuilds(sqon::Operator& db, const Rules& rules) {
  // A set, so a build caught by both rules is deleted once, and ids come out ascending, oldest
  // first.
  std::set<std::int64_t> ids;
  auto collect = [&](const sqon::Record& row) {
    ids.insert(row.Int("id"));
    return true;
  };
  if (rules.keepDays > 0) {
    const std::string cutoff =
        localStamp(std::time(nullptr) - static_cast<std::time_t>(rules.keepDays) * 86400);
    sqon::FetchRow(
        sqon::Query(db, std::string("SELECT id FROM builds WHERE ") + kFinished + " AND finished_at < ?",
                    cutoff),
        collect);
  }
  if (rules.keepBuilds > 0) {
    // Ranks each repo and branch's finished builds newest id first; with keepBuilds 5, ranks 6 and
    // up are expired.
    sqon::FetchRow(
        sqon::Query(db,
                    std::string("SELECT id FROM (SELECT id, row_number() OVER (PARTITION BY repo, branch "
                                "ORDER BY id DESC) AS rank FROM builds WHERE ") +
                        kFinished + ") WHERE rank > ?",
                    rules.keepBuilds),
        collect);
  }
  return {ids.begin(), ids.end()};
}

// A stored path below the work directory; none when a row edited by hand
// points at the work directory itself or outside it.
std::optional<fs::path> belowWorkdir(const std::string& workdir, const std::string& stored) {
  if (stored.empty()) return std::nullopt;
  // lexically_normal folds any "..", so for workdir /w a stored "../x" becomes "/x" and fails the
  // prefix test below.
  const fs::path path = (fs::path(workdir) / stored).lexically_normal();
  const std::string text = path.string();
  // The length test refuses the work directory itself: stored "." normalises to "/w/", which has
  // the prefix but is no longer than it.
  if (!text.starts_with(workdir + "/") || text.size() <= workdir.size() + 1) return std::nullopt;
  return path;
}

// Measured before removal so the freed bytes can be reported. A symlink counts as nothing and is
// not followed, inside a tree too; an error ends the walk with the total so far, or 0.
std::uint64_t sizeOf(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return 0;
  if (fs::is_regular_file(status)) return fs::file_size(path, ec);
  std::uint64_t total = 0;
  if (!fs::is_directory(status)) return 0;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
  }
  return total;
}

std::uint64_t removeStored(const std::string& workdir, const std::string& stored) {
  const auto path = belowWorkdir(workdir, stored);
  if (!path) return 0;
  const std::uint64_t bytes = sizeOf(*path);
  std::error_code ec;
  // On failure nothing counts as freed, though part of the tree may already be gone.
  fs::remove_all(*path, ec);
  if (ec) {
    qel::Logf("retention: remove %s: %s", path->string(), ec.message());
    return 0;
  }
  return bytes;
}

bool deleteBuild(sqon::Operator& db, const Options& opts, std::int64_t id, Report& report) {
  auto row = sqon::QueryRow(
      db, std::string("SELECT artifact_dir, log_path FROM builds WHERE id=? AND ") + kFinished, id);
  if (!row || row->empty()) return false;
  std::uint64_t bytes = removeStored(opts.workdir, row->Str("artifact_dir"));
  // checksum::SumsPath derives its own path from the artifact directory, so it needs a removal of
  // its own, and only when the build had that directory.
  if (const auto dir = row->Str("artifact_dir"); !dir.empty())
    bytes += removeStored(opts.workdir, checksum::SumsPath(dir));
  bytes += removeStored(opts.workdir, row->Str("log_path"));
  const auto res = sqon::Exec(db, std::string("DELETE FROM builds WHERE id=? AND ") + kFinished, id);
  // The service's downloads remembered the build's paths: the row is gone.
  if (opts.ended) opts.ended->Forget(id);
  // The build is reported, with its bytes, only when the delete removed the row.
  if (sqon::RowsAffected(res) == 0) return false;
  report.builds.push_back(id);
  report.bytes += bytes;
  return true;
}

// Worktrees that git knows below builds/<repo>/, as branch name -> path.
std::vector<std::pair<std::string, std::string>> branchWorktrees(const std::string& repoPath,
                                                                 const std::string& buildsOfRepo) {
  std::vector<std::pair<std::string, std::string>> found;
  // Porcelain output lists each worktree on a "worktree <path>" line; for builds dir
  // /w/builds/app, the line "worktree /w/builds/app/feature/x" yields branch "feature/x".
  const auto listed = gitutil::Run("", {"-C", repoPath, "worktree", "list", "--porcelain"});
  if (listed.error) {
    qel::Logf("retention: %v", listed.error);
    return found;
  }
  std::istringstream lines(listed.value);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("worktree ")) continue;
    const std::string path = line.substr(9);
    if (path.starts_with(buildsOfRepo + "/")) found.emplace_back(path.substr(buildsOfRepo.size() + 1), path);
  }
  return found;
}

bool branchBusy(sqon::Operator& db, const std::string& repo, const std::string& branch) {
  // A queued or running build of the branch may still need its worktree, so such a build keeps it.
  return sqon::QueryRow(db,
                        "SELECT id FROM builds WHERE repo=? AND branch=? AND status IN ('queued','running')",
                        repo, branch)
      .has_value();
}

void sweepWorktrees(sqon::Operator& db, const Options& opts, Report& report) {
  const auto repos = gitutil::Repos(opts.repoDir);
  if (repos.error) {
    qel::Logf("retention: %v", repos.error);
    return;
  }
  for (const auto& repo : repos.value) {
    const std::string repoPath = opts.repoDir + "/" + repo;
    const auto branches = gitutil::Branches(repoPath);
    // A repository whose branches cannot be listed is skipped, since with no list every worktree
    // would look orphaned.
    if (branches.error) continue;
    const std::set<std::string> live(branches.value.begin(), branches.value.end());
    bool removed = false;
    for (const auto& [branch, path] : branchWorktrees(repoPath, opts.workdir + "/builds/" + repo)) {
      if (live.contains(branch) || branchBusy(db, repo, branch)) continue;
      // A second --force lets git remove a locked worktree as well as a dirty one.
      const auto r = gitutil::Run("", {"-C", repoPath, "worktree", "remove", "--force", "--force", path});
      if (r.error) {
        qel::Logf("retention: %v", r.error);
        continue;
      }
      report.worktrees.push_back(path);
      removed = true;
    }
    // Prune clears git's leftover worktree records, and runs only for a repository that lost one.
    if (removed) {
      if (const auto r = gitutil::Run("", {"-C", repoPath, "worktree", "prune"}); r.error)
        qel::Logf("retention: %v", r.error);
    }
  }
}

// "#1, #2, #3": the first kListedBuilds ids, then "and N more", so that a
// first pass over a large backlog still logs one short line.
constexpr std::size_t kListedBuilds = 20;

std::string buildList(const std::vector<std::int64_t>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size() && i < kListedBuilds; ++i) {
    if (i > 0) text += ", ";
    text += "#" + std::to_string(ids[i]);
  }
  if (ids.size() > kListedBuilds) text += " and " + std::to_string(ids.size() - kListedBuilds) + " more";
  return text;
}

}  // namespace

Report Sweep(sqon::Operator& db, const Options& opts) {
  Report report;
  // Ids ascend, so the oldest builds go first; a database error raised here ends the pass before
  // worktrees and cache are touched.
  for (const std::int64_t id : expiredBuilds(db, opts.rules)) deleteBuild(db, opts, id, report);
  sweepWorktrees(db, opts, report);
  if (!report.builds.empty()) {
    qel::Logf("retention: deleted %d finished build(s), %d bytes freed: %s",
              static_cast<std::int64_t>(report.builds.size()), report.bytes, buildList(report.builds));
  }
  for (const auto& path : report.worktrees)
    qel::Logf("retention: removed the worktree %s (its branch is gone)", path);
  // Trimming needs both a directory and a nonzero cap, and comes after the builds and worktrees.
  if (!opts.cacheDir.empty() && opts.cacheMax > 0) {
    const CacheReport cache = TrimCache(opts.cacheDir, opts.cacheMax);
    if (cache.files > 0) {
      qel::Logf("retention: trimmed the build cache %s: %d file(s), %d bytes freed", opts.cacheDir,
                static_cast<std::int64_t>(cache.files), cache.bytesFreed);
    }
  }
  return report;
}

Janitor::Janitor(std::shared_ptr<sqon::Operator> db, Options opts)
    : db_(std::move(db)), opts_(std::move(opts)) {
  // The thread starts in the body, once every member exists, because loop reads them at once.
  thread_ = std::thread([this] { loop(); });
}

Janitor::~Janitor() {
  {
    // stop_ changes under the mutex, so the waiting predicate cannot check it and then sleep past
    // the change.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // join waits out a pass under way; the wait in loop then sees stop_ and returns.
  thread_.join();
}

void Janitor::loop() {
  for (;;) {
    try {
      const Report report = Sweep(*db_, opts_);
      if (opts_.swept) opts_.swept(report);
    } catch (...) {
      qel::Logf("retention: %v", tov::ErrorOf(std::current_exception()));
    }
    std::unique_lock lock(mu_);
    // wait_for returns the predicate's value: true means stop, false means the interval passed
    // with no stop, and the next pass runs.
    if (wake_.wait_for(lock, opts_.interval, [&] { return stop_; })) return;
  }
}

}  // namespace vornake::retention
