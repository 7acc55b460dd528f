/*
 * Watches the branch heads of the repositories the push rules name and queues a task for each
 * branch whose head moved. Start loads the remembered heads, sweeps once, then runs run on a
 * thread of its own. run waits on inotify and a wake eventfd, gathers each burst of events into a
 * set of dirty repositories, rereads them, and sweeps on a timer. mu_ guards the heads, the
 * watches and the log flag, which the thread and Check share. Every change goes through
 * checkLocked, which stores the new heads before queuing through Enqueue.
 */
#include "internal/trigger/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/db/db.h"
#include "internal/gitutil/gitutil.h"
#include "internal/trigger/enqueue.h"
#include "qel/qel.h"
#include "sqon/sqon.h"
#include "tov/tov.h"

namespace vornake::trigger {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCreateHeads = R"(CREATE TABLE IF NOT EXISTS trigger_heads (
    repo   TEXT NOT NULL,
    branch TEXT NOT NULL,
    hash   TEXT NOT NULL,
    PRIMARY KEY (repo, branch)
))";

// Events inside a watched directory that can change a ref: entries made, moved in or out, deleted,
// or closed after writing.
constexpr std::uint32_t kRefEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE;

// A push of many branches raises a storm of events; a burst longer than this
// is read in pieces rather than never.
constexpr std::chrono::milliseconds kMaxSettle{500};

std::vector<textmatch::Matcher> words(const std::string& text) {
  std::vector<textmatch::Matcher> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto start = text.find_first_not_of(" \t", i);
    if (start == std::string::npos) break;
    const auto end = std::min(text.find_first_of(" \t", start), text.size());
    if (auto c = textmatch::Compile(text.substr(start, end - start)); c.matcher) out.push_back(*c.matcher);
    i = end;
  }
  return out;
}

// Seven characters for the push memo. An empty hash, meaning the branch is new, reads as seven
// zeros, so the memo is "push 0000000..abcdef1".
std::string shortHash(const std::string& hash) {
  return hash.empty() ? std::string(7, '0') : hash.substr(0, 7);
}

}  // namespace

// A rule whose repository pattern does not compile is dropped here without a log line.
Watcher::Watcher(std::shared_ptr<sqon::sqlite::DB> db, builder::Manager& bm, std::string repoDir,
                 std::vector<PushRule> rules, Options options)
    : db_(std::move(db)), bm_(bm), repoDir_(std::move(repoDir)), options_(options) {
  for (const auto& r : rules) {
    auto repo = textmatch::Compile(r.repo);
    if (!repo.matcher) continue;
    rules_.push_back({*repo.matcher, words(r.branches), r.args});
  }
  inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
  sqon::Exec(*db_, kCreateHeads);
}

// Writing to the eventfd makes poll in run report the wake descriptor, and run returns only on
// that or on a poll error, so join needs it.
Watcher::~Watcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.Get(), &one, sizeof one);
    thread_.join();
  }
}

bool Watcher::watched(const std::string& repo) const {
  for (const auto& r : rules_) {
    if (r.repo.Match(repo)) return true;
  }
  return false;
}

// known_ is filled from the table before the first sweep. A repository already in the table is
// therefore compared with its stored heads, and a head that moved while the service was down is
// queued. A repository absent from the table is stored unbuilt by addRepo.
void Watcher::Start() {
  {
    std::lock_guard lock(mu_);
    sqon::FetchRow(sqon::Query(*db_, "SELECT repo, branch, hash FROM trigger_heads"),
                   [&](const sqon::Record& r) {
                     known_[r.Str("repo")][r.Str("branch")] = r.Str("hash");
                     return true;
                   });
  }
  sweep();
  const auto repos = gitutil::Repos(repoDir_);
  for (const auto& r : rules_) {
    bool any = false;
    for (const auto& name : repos.value) any = any || r.repo.Match(name);
    if (!any) qel::Logf("triggers: repo %q matches no repository (yet)", r.repo.String());
  }
  thread_ = std::thread([this] { run(); });
}

std::optional<int> Watcher::Check(const std::string& repo) {
  // Nothing is read for a repository no rule names or one that is not a git repository, and the
  // caller gets nullopt rather than 0.
  if (!watched(repo) || !gitutil::IsRepo(repoDir_ + "/" + repo)) return std::nullopt;
  std::lock_guard lock(mu_);
  // A repository the sweep has not met yet is taken in first, as it would.
  if (!watching_.contains(repo)) addRepo(repo);
  return checkLocked(repo);
}

// Takes in repositories that appeared (their heads remembered unbuilt unless
// the table knows them) and reads every watched one again.
void Watcher::sweep() {
  const auto repos = gitutil::Repos(repoDir_);
  if (repos.error) {
    qel::Logf("triggers: %v", repos.error);
    return;
  }
  std::lock_guard lock(mu_);
  for (const auto& repo : repos.value) {
    if (!watched(repo)) continue;
    // A repository whose watch failed never enters watching_, so each sweep calls addRepo again.
    // Its heads are in known_ by then, so only the watches are retried.
    if (!watching_.contains(repo)) addRepo(repo);
    checkLocked(repo);
  }
}

void Watcher::addRepo(const std::string& repo) {
  const std::string gitDir = GitDir(repoDir_ + "/" + repo);
  // A repository met for the first time is remembered as it stands, watched
  // or not.
  if (!known_.contains(repo)) {
    const Heads heads = ReadHeads(gitDir);
    storeHeads(repo, {}, heads);
    known_[repo] = heads;
  }
  const int wd = ::inotify_add_watch(inotify_.Get(), gitDir.c_str(), kRefEvents | IN_ONLYDIR);
  if (wd < 0) {
    watchFailed(repo);
    return;
  }
  watches_[wd] = {repo, gitDir, true};
  watching_.insert(repo);
  // refs/heads and every directory under it need a watch of their own, since an inotify watch is
  // not recursive.
  addTree(repo, gitDir + "/refs/heads");
}

// Past the system's watch limit only the sweep sees a repository's pushes;
// said once, not at every sweep.
void Watcher::watchFailed(const std::string& repo) {
  if (errno != ENOSPC || watchLimitLogged_) return;
  qel::Logf(
      "triggers: inotify watch limit reached (fs.inotify.max_user_watches); %s is read by the sweep only",
      repo);
  watchLimitLogged_ = true;
}

// Watches `dir` and, depth first, each sub-directory that is not a symlink, so branch names with
// slashes such as feature/x are seen. A listing error stops the walk of that level.
void Watcher::addTree(const std::string& repo, const std::string& dir) {
  const int wd = ::inotify_add_watch(inotify_.Get(), dir.c_str(), kRefEvents | IN_ONLYDIR);
  if (wd < 0) {
    // Gone already or no refs yet: the sweep sees it later.
    watchFailed(repo);
    return;
  }
  watches_[wd] = {repo, dir, false};
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) addTree(repo, it->path().string());
  }
}

// Rereads the repository's refs and, when they differ from known_, stores the new set. It then
// calls Enqueue once per changed branch and matching rule, returning how many calls queued
// something. Callers hold mu_.
int Watcher::checkLocked(const std::string& repo) {
  const Heads heads = ReadHeads(GitDir(repoDir_ + "/" + repo));
  Heads& known = known_[repo];
  if (heads == known) return 0;
  const Heads before = known;
  storeHeads(repo, before, heads);
  known = heads;
  int queued = 0;
  // Only branches present now are visited: a deleted branch leaves the table but queues nothing,
  // and a new branch, with no old entry, counts as moved.
  for (const auto& [branch, hash] : heads) {
    const auto old = before.find(branch);
    if (old != before.end() && old->second == hash) continue;
    const std::string oldHash = old == before.end() ? "" : old->second;
    for (const auto& rule : rules_) {
      if (!rule.repo.Match(repo)) continue;
      bool matches = false;
      for (const auto& b : rule.branches) matches = matches || b.Match(branch);
      if (!matches) continue;
      const TaskRequest request{.repo = repo,
                                .branch = branch,
                                .hash = hash,
                                .args = rule.args,
                                .memo = "push " + shortHash(oldHash) + ".." + shortHash(hash),
                                .trigger = db::TriggerPush};
      if (Enqueue(*db_, bm_, repoDir_, request) > 0) ++queued;
    }
  }
  return queued;
}

// Writes the difference between two head sets in one transaction. Rows of branches no longer
// present are deleted, new or moved ones replaced, and unchanged ones left alone.
void Watcher::storeHeads(const std::string& repo, const Heads& before, const Heads& after) {
  try {
    auto [tx, err] = db_->Begin();
    if (err) throw err;
    for (const auto& [branch, hash] : before) {
      if (!after.contains(branch))
        sqon::Exec(*tx, "DELETE FROM trigger_heads WHERE repo=? AND branch=?", repo, branch);
    }
    for (const auto& [branch, hash] : after) {
      const auto old = before.find(branch);
      if (old != before.end() && old->second == hash) continue;
      sqon::Exec(*tx, "INSERT OR REPLACE INTO trigger_heads(repo, branch, hash) VALUES(?,?,?)", repo, branch,
                 hash);
    }
    if (auto e = tx->Commit()) throw e;
  } catch (...) {
    // The heads in memory stay right; a restart may build a head once more.
    qel::Logf("triggers: remembering the heads of %s: %v", repo, tov::ErrorOf(std::current_exception()));
  }
}

// Drains the non-blocking inotify descriptor into `dirty`, keyed by repository, and watches ref
// directories that appeared. It stops when read returns nothing more or fails.
void Watcher::readEvents(std::map<std::string, bool>& dirty) {
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(inotify_.Get(), buf, sizeof buf);
    if (n <= 0) return;
    std::lock_guard lock(mu_);
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        // The kernel dropped events, so which repositories changed is unknown and every known one
        // is reread.
        for (const auto& [repo, heads] : known_) dirty[repo] = true;
        continue;
      }
      const auto it = watches_.find(e->wd);
      if (it == watches_.end()) continue;
      if (e->mask & IN_IGNORED) {
        // A removed repository is taken in again should it come back.
        if (it->second.gitDir) watching_.erase(it->second.repo);
        watches_.erase(it);
        continue;
      }
      const std::string name = e->len ? e->name : "";
      const Watch& w = it->second;
      if (w.gitDir) {
        if (name == "packed-refs") dirty[w.repo] = true;
        continue;
      }
      if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO))) addTree(w.repo, w.path + "/" + name);
      // Events on names ending in .lock do not mark the repository; an event on the ref's own name
      // does.
      if (!name.ends_with(".lock")) dirty[w.repo] = true;
    }
  }
}

void Watcher::run() {
  using Clock = std::chrono::steady_clock;
  auto nextSweep = Clock::now() + options_.poll;
  for (;;) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSweep - Clock::now());
    pollfd fds[2] = {{inotify_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    if (n < 0 && errno != EINTR) {
      qel::Logf("triggers: poll: %s", std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;
    if (n > 0 && fds[0].revents) {
      std::map<std::string, bool> dirty;
      readEvents(dirty);
      const auto burstEnd = Clock::now() + kMaxSettle;
      // Settles: the rest of the burst is read before the refs are.
      while (Clock::now() < burstEnd) {
        pollfd more{inotify_.Get(), POLLIN, 0};
        // Each round waits up to `settle` for another event. A quiet gap of `settle` ends the
        // burst, and kMaxSettle caps it: with a 20 ms settle and events every 10 ms, the burst is
        // cut after 500 ms and the rest is read next time.
        if (::poll(&more, 1, static_cast<int>(options_.settle.count())) <= 0) break;
        readEvents(dirty);
      }
      for (const auto& [repo, yes] : dirty) {
        std::lock_guard lock(mu_);
        checkLocked(repo);
      }
    }
    if (Clock::now() >= nextSweep) {
      sweep();
      nextSweep = Clock::now() + options_.poll;
    }
  }
}

}  // namespace vornake::trigger
