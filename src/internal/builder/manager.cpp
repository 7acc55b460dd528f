#include <signal.h>

#include <exception>
#include <filesystem>
#include <system_error>

#include "internal/builder/builder.h"
#include "internal/builder/manager_impl.h"
#include "internal/builder/paths.h"
#include "internal/db/db.h"
#include "qel/qel.h"
#include "sys/fs.h"
#include "tov/tov.h"

namespace vornake::builder {

namespace {

// Anchors a configured directory at the current working directory, so that a
// child started elsewhere (git -C <repo>, the script in its own directory)
// reads the same path. An unset directory stays unset.
std::string anchoredDir(const std::string& dir) {
  return dir.empty() ? dir : sys::AbsoluteDir(dir);
}

Config anchored(Config cfg) {
  cfg.RepoDir = anchoredDir(cfg.RepoDir);
  cfg.Workdir = anchoredDir(cfg.Workdir);
  if (cfg.MaxConcurrent < 1) cfg.MaxConcurrent = 1;
  return cfg;
}

void logFailure(std::int64_t id, std::exception_ptr raised) {
  qel::Logf("build #%d: %v", id, tov::ErrorOf(raised));
}

}  // namespace

Manager::Manager(std::shared_ptr<sqon::Operator> db, Config cfg)
    : impl_(std::make_unique<Impl>(std::move(db), std::move(cfg))) {}
Manager::~Manager() = default;

void Manager::Submit(std::int64_t id) {
  impl_->Submit(id);
}

dyn::Error Manager::Cancel(std::int64_t id) {
  return impl_->Cancel(id);
}

std::unique_ptr<Manager> New(std::shared_ptr<sqon::Operator> db, Config cfg) {
  return std::make_unique<Manager>(std::move(db), std::move(cfg));
}

Manager::Impl::Impl(std::shared_ptr<sqon::Operator> db, Config cfg)
    : cfg_(anchored(std::move(cfg))), db_(std::move(db)), freeSlots_(cfg_.MaxConcurrent) {
  dispatcher_ = std::thread([this] { dispatchLoop(); });
}

Manager::Impl::~Impl() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  dispatcher_.join();
}

void Manager::Impl::Submit(std::int64_t id) {
  {
    std::lock_guard lock(mu_);
    submitted_.emplace_back(id, nextSeq_++);
  }
  wake_.notify_all();
}

// The dispatcher reads submitted rows one at a time, in submission order, so
// each branch's queue is in submission order too, and starts a build whenever
// a slot and a branch are both free. It never waits for a build.
void Manager::Impl::dispatchLoop() {
  std::unique_lock lock(mu_);
  auto hasWork = [&] {
    if (!ended_.empty()) return true;
    if (stopping_) return builders_.empty();
    return !submitted_.empty() || (freeSlots_ > 0 && !ready_.empty());
  };
  for (;;) {
    wake_.wait(lock, hasWork);
    if (!ended_.empty()) {
      std::vector<std::thread> done = std::move(ended_);
      ended_.clear();
      lock.unlock();
      for (auto& t : done) t.join();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    startBuilds();
    if (!submitted_.empty()) {
      auto [id, seq] = submitted_.front();
      submitted_.pop_front();
      lock.unlock();
      readTask(id, seq);
      lock.lock();
    }
  }
}

void Manager::Impl::readTask(std::int64_t id, std::uint64_t seq) {
  std::optional<sqon::Record> row;
  try {
    row = sqon::QueryRow(*db_, "SELECT repo,branch,commit_hash,args FROM builds WHERE id=?", id);
  } catch (...) {
    logFailure(id, std::current_exception());
    return;
  }
  if (!row || row->empty()) return;  // deleted before it was read: nothing to build
  Task task{id, seq, row->Str("repo"), row->Str("branch"), row->Str("commit_hash"), row->Str("args")};
  std::lock_guard lock(mu_);
  enqueue(std::move(task));
}

Manager::Impl::BranchLock& Manager::Impl::branchLock(const std::string& repo, const std::string& branch) {
  std::string key = repo;
  key += '\0';
  key += branch;
  return locks_[std::move(key)];
}

void Manager::Impl::enqueue(Task task) {
  BranchLock& branch = branchLock(task.repo, task.branch);
  branch.waiting.push_back(std::move(task));
  if (!branch.busy && branch.waiting.size() == 1) ready_.emplace(branch.waiting.front().seq, &branch);
}

void Manager::Impl::startBuilds() {
  while (freeSlots_ > 0 && !ready_.empty() && !stopping_) {
    BranchLock* branch = ready_.begin()->second;
    ready_.erase(ready_.begin());
    Task task = std::move(branch->waiting.front());
    branch->waiting.pop_front();
    const std::uint64_t seq = task.seq;
    const std::int64_t id = task.id;
    try {
      builders_.emplace(seq, std::thread(&Impl::buildThread, this, std::move(task), branch));
    } catch (...) {
      // No thread to run it: the row stays queued, the branch stays free.
      logFailure(id, std::current_exception());
      if (!branch->waiting.empty()) ready_.emplace(branch->waiting.front().seq, branch);
      continue;
    }
    branch->busy = true;
    --freeSlots_;
  }
}

// Lives while one build runs. The slot and the branch go back under mu_ as
// its last act, and the dispatcher joins the thread afterwards.
void Manager::Impl::buildThread(Task task, BranchLock* branch) {
  run(task);
  std::lock_guard lock(mu_);
  branch->busy = false;
  if (!branch->waiting.empty()) ready_.emplace(branch->waiting.front().seq, branch);
  ++freeSlots_;
  auto self = builders_.find(task.seq);
  ended_.push_back(std::move(self->second));
  builders_.erase(self);
  wake_.notify_all();
}

void Manager::Impl::run(const Task& task) {
  try {
    {
      std::lock_guard lock(mu_);
      cancelled_[task.id] = false;  // before the row says running, so no cancel is missed
    }
    struct Cleanup {
      Impl& m;
      std::int64_t id;
      ~Cleanup() {
        m.clearCancelled(id);
        m.setProc(id, nullptr);
      }
    };
    Outcome outcome;
    {
      Cleanup cleanup{*this, task.id};
      if (!markRunning(task.id)) return;  // cancelled while it waited, or deleted
      outcome = exec(task.id, task.repo, task.branch, task.commit, task.args);
    }
    writeOutcome(task.id, outcome);
  } catch (...) {
    logFailure(task.id, std::current_exception());
  }
}

// Checking that the task is still queued and marking it running is one
// statement: a cancel that was answered with success can never be overwritten.
bool Manager::Impl::markRunning(std::int64_t id) {
  auto res = sqon::Exec(
      *db_, "UPDATE builds SET status='running', started_at=? WHERE id=? AND status='queued'", db::Now(), id);
  return sqon::RowsAffected(res) > 0;
}

void Manager::Impl::writeOutcome(std::int64_t id, const Outcome& outcome) {
  if (outcome.status == "cancelled") {
    sqon::Exec(*db_, "UPDATE builds SET status=?, finished_at=? WHERE id=?", outcome.status, db::Now(), id);
  } else {
    sqon::Exec(*db_, "UPDATE builds SET status=?, finished_at=?, artifact_dir=? WHERE id=?", outcome.status,
               db::Now(), outcome.artifactDir, id);
  }
}

dyn::Error Manager::Impl::Cancel(std::int64_t id) {
  std::string st = status(id);
  if (st == "queued") {
    auto res =
        sqon::Exec(*db_, "UPDATE builds SET status='cancelled', finished_at=? WHERE id=? AND status='queued'",
                   db::Now(), id);
    if (sqon::RowsAffected(res) > 0) return {};
    st = status(id);  // its build started (or it was cancelled) in between
  }
  if (st.empty()) return tov::New("任务不存在");
  if (st != "running") return tov::Errorf("任务已结束（%s），无法取消", st);
  std::shared_ptr<proc::Child> child;
  {
    std::lock_guard lock(mu_);
    if (auto c = cancelled_.find(id); c != cancelled_.end()) c->second = true;
    if (auto p = procs_.find(id); p != procs_.end()) child = p->second;
  }
  // The Child stays valid through our reference, and signals nothing once it
  // has been reaped, so a recycled pid is never hit. The outcome is not checked.
  if (child) child->KillGroup(SIGKILL);
  return {};
}

std::string Manager::Impl::status(std::int64_t id) {
  auto row = sqon::QueryRow(*db_, "SELECT status FROM builds WHERE id=?", id);
  return row ? row->Str("status") : std::string();
}

void Manager::Impl::setProc(std::int64_t id, std::shared_ptr<proc::Child> child) {
  std::lock_guard lock(mu_);
  if (child) {
    procs_[id] = std::move(child);
  } else {
    procs_.erase(id);
  }
}

bool Manager::Impl::isCancelled(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto c = cancelled_.find(id);
  return c != cancelled_.end() && c->second;
}

void Manager::Impl::clearCancelled(std::int64_t id) {
  std::lock_guard lock(mu_);
  cancelled_.erase(id);
}

}  // namespace vornake::builder
