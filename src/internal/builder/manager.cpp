#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "dyn/format.h"
#include "internal/builder/builder.h"
#include "internal/builder/manager_impl.h"
#include "internal/builder/paths.h"
#include "internal/builder/runrecord.h"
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

// One line for every end, whether the build ran or was cancelled while it
// waited (0 s then).
void logEnded(const BuildEvent& e) {
  qel::Logf("build #%d ended: %s in %.1fs (repo %s, branch %s, commit %s)", e.id, e.status, e.seconds, e.repo,
            e.branch, e.commit);
}

// Builds are batch work that can keep every core busy for minutes; requests
// must not queue behind them. A build thread makes itself this much nicer
// than the service (on Linux the nice value belongs to the thread), and the
// git runs and the build script it starts inherit it. Failing to change it
// changes nothing else.
constexpr int kBuildNiceness = 10;

void lowerPriority() {
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  ::setpriority(PRIO_PROCESS, self, std::min(now + kBuildNiceness, 19));
}

}  // namespace

Manager::Manager(std::shared_ptr<sqon::Operator> db, Config cfg)
    : impl_(std::make_unique<Impl>(std::move(db), std::move(cfg))) {}
Manager::~Manager() = default;

void Manager::SetObserver(std::function<void(const BuildEvent&)> observer) {
  impl_->SetObserver(std::move(observer));
}

void Manager::Submit(std::int64_t id) {
  impl_->Submit(id);
}

dyn::Error Manager::Cancel(std::int64_t id) {
  return impl_->Cancel(id);
}

void Manager::Resume() {
  impl_->Resume();
}

void Manager::Reattach(const std::vector<std::int64_t>& ids) {
  impl_->Reattach(ids);
}

int Manager::Stop() {
  return impl_->Stop();
}

std::optional<Manager::Outcome> Manager::FinalOutcome(std::int64_t id) {
  return impl_->FinalOutcome(id);
}

bool Manager::Running(std::int64_t id) {
  return impl_->running(id);
}

std::unique_ptr<Manager> New(std::shared_ptr<sqon::Operator> db, Config cfg) {
  return std::make_unique<Manager>(std::move(db), std::move(cfg));
}

namespace {

std::unique_ptr<Executor> newExecutor(const Config& cfg) {
  if (cfg.Executor == "slurm") return NewSlurmExecutor(cfg.Slurm, cfg.Workdir);
  return NewLocalExecutor(cfg.Cgroups);
}

}  // namespace

Manager::Impl::Impl(std::shared_ptr<sqon::Operator> db, Config cfg)
    : cfg_(anchored(std::move(cfg))),
      executor_(newExecutor(cfg_)),
      db_(std::move(db)),
      freeSlots_(cfg_.MaxConcurrent) {
  dispatcher_ = std::thread([this] { dispatchLoop(); });
}

Manager::Impl::~Impl() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    quitting_ = true;
  }
  wake_.notify_all();
  changed_.notify_all();
  dispatcher_.join();
}

void Manager::Impl::SetObserver(std::function<void(const BuildEvent&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void Manager::Impl::Resume() {
  std::vector<std::int64_t> queued;
  sqon::FetchRow(sqon::Query(*db_, "SELECT id FROM builds WHERE status='queued' ORDER BY id"),
                 [&](const sqon::Record& r) {
                   queued.push_back(r.Int("id"));
                   return true;
                 });
  for (std::int64_t id : queued) Submit(id);
}

void Manager::Impl::Reattach(const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, detail::RunRecord> notes;
  for (auto& r : detail::ReadRunRecords(cfg_.Workdir)) notes.emplace(r.id, std::move(r));
  for (std::int64_t id : ids) {
    const auto note = notes.find(id);
    auto row = sqon::QueryRow(*db_, "SELECT repo,branch,commit_hash,args FROM builds WHERE id=?", id);
    if (note == notes.end() || !row || row->empty()) continue;
    Task task{id,          0, row->Str("repo"), row->Str("branch"), row->Str("commit_hash"), row->Str("args"),
              note->second};
    std::lock_guard lock(mu_);
    task.seq = nextSeq_++;
    // The job holds its branch and a slot as any running build does; more
    // jobs than slots leave none free until enough of them have ended.
    BranchLock* branch = &branchLock(task.repo, task.branch);
    branch->busy = true;
    --freeSlots_;
    builders_[task.seq] = std::thread(&Impl::buildThread, this, task, branch);
  }
}

int Manager::Impl::Stop() {
  std::vector<std::shared_ptr<proc::Child>> gits;
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stoppedBuilds_ = 0;
    for (auto& [id, child] : procs_) gits.push_back(child);
    for (auto& [id, job] : jobs_) jobs.push_back(job);
  }
  wake_.notify_all();
  changed_.notify_all();
  for (auto& child : gits) child->KillGroup(SIGKILL);
  // Jobs that outlive the service are left to the next start.
  for (auto& job : jobs) executor_->Outlives() ? job->Detach() : job->Kill();
  // Builds in their git steps: their git commands are our own children.
  proc::SignalOwnedChildren(SIGKILL);

  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // A build may reach its script after the kills above: kill again until all
  // builds have ended, or the time is up.
  while (!builders_.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto& [id, child] : procs_) child->KillGroup(SIGKILL);
    for (auto& [id, job] : jobs_) executor_->Outlives() ? job->Detach() : job->Kill();
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  quitting_ = true;
  changed_.notify_all();
  return stoppedBuilds_;
}

std::optional<Manager::Outcome> Manager::Impl::FinalOutcome(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto o = owed_.find(id);
  if (o == owed_.end()) return std::nullopt;
  return o->second;
}

bool Manager::Impl::stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool Manager::Impl::persist(std::int64_t id, std::string_view what, const std::function<void()>& write,
                            Until until) {
  auto pause = std::chrono::milliseconds(50);
  for (int attempt = 1;; ++attempt) {
    try {
      write();
      return true;
    } catch (...) {
      qel::Logf("build #%d: writing the %s failed (try %d), retrying: %v", id, what, attempt,
                tov::ErrorOf(std::current_exception()));
    }
    std::unique_lock lock(mu_);
    auto givenUp = [&] { return until == Until::Stop ? stopping_ : quitting_; };
    if (changed_.wait_for(lock, pause, givenUp)) return false;
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
  }
}

void Manager::Impl::Submit(std::int64_t id) {
  {
    std::lock_guard lock(mu_);
    submitted_.emplace_back(id, nextSeq_++);
  }
  wake_.notify_all();
}

void Manager::Impl::Retry::failed() {
  pause =
      failures == 0 ? std::chrono::milliseconds(50) : std::min(pause * 2, std::chrono::milliseconds(2000));
  ++failures;
  due = Clock::now() + pause;
}

// The dispatcher reads submitted rows one at a time, in submission order, so
// each branch's queue is in submission order too, and starts a build whenever
// a slot and a branch are both free. It never waits for a build. A task whose
// row cannot be read, or whose build thread cannot be started, stays first
// in line and is tried again after a pause: it is never dropped.
void Manager::Impl::dispatchLoop() {
  std::unique_lock lock(mu_);
  auto canRead = [&](Retry::Clock::time_point now) { return !submitted_.empty() && readRetry_.ready(now); };
  auto canStart = [&](Retry::Clock::time_point now) {
    return freeSlots_ > 0 && !ready_.empty() && startRetry_.ready(now);
  };
  auto hasWork = [&] {
    if (!ended_.empty()) return true;
    if (stopping_) return builders_.empty();
    const auto now = Retry::Clock::now();
    return canRead(now) || canStart(now);
  };
  for (;;) {
    if (const auto due = retryDue()) {
      if (!wake_.wait_until(lock, *due, hasWork)) continue;
    } else {
      wake_.wait(lock, hasWork);
    }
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
    if (canRead(Retry::Clock::now())) {
      // Only this thread takes from submitted_: its head stays put meanwhile.
      const auto [id, seq] = submitted_.front();
      const int attempt = readRetry_.failures + 1;
      lock.unlock();
      const bool read = readTask(id, seq, attempt);
      lock.lock();
      if (read) {
        submitted_.pop_front();
        readRetry_.succeeded();
      } else {
        readRetry_.failed();
      }
    }
  }
}

std::optional<Manager::Impl::Retry::Clock::time_point> Manager::Impl::retryDue() {
  if (stopping_) return std::nullopt;
  std::optional<Retry::Clock::time_point> due;
  auto heldBack = [&](const Retry& retry, bool work) {
    if (!work || retry.failures == 0) return;
    due = due ? std::min(*due, retry.due) : retry.due;
  };
  heldBack(readRetry_, !submitted_.empty());
  heldBack(startRetry_, freeSlots_ > 0 && !ready_.empty());
  return due;
}

bool Manager::Impl::readTask(std::int64_t id, std::uint64_t seq, int attempt) {
  std::optional<sqon::Record> row;
  try {
    row = sqon::QueryRow(*db_, "SELECT repo,branch,commit_hash,args FROM builds WHERE id=?", id);
  } catch (...) {
    qel::Logf("build #%d: reading the task failed (try %d), retrying: %v", id, attempt,
              tov::ErrorOf(std::current_exception()));
    return false;
  }
  if (!row || row->empty()) return true;  // deleted before it was read: nothing to build
  Task task{id, seq, row->Str("repo"), row->Str("branch"), row->Str("commit_hash"), row->Str("args"), {}};
  std::lock_guard lock(mu_);
  enqueue(std::move(task));
  return true;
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
  while (freeSlots_ > 0 && !ready_.empty() && !stopping_ && startRetry_.ready(Retry::Clock::now())) {
    BranchLock* branch = ready_.begin()->second;
    ready_.erase(ready_.begin());
    Task& task = branch->waiting.front();
    // The build thread looks itself up here (under mu_, which is held).
    const auto self = builders_.try_emplace(task.seq).first;
    try {
      self->second = std::thread(&Impl::buildThread, this, task, branch);
    } catch (...) {
      // No thread to run it: the task stays first of its branch, the row
      // queued. A process short of threads stays short for a while, so every
      // start waits before the next try.
      builders_.erase(self);
      ready_.emplace(task.seq, branch);
      startRetry_.failed();
      qel::Logf("build #%d: starting its build thread failed (try %d), retrying: %v", task.id,
                startRetry_.failures, tov::ErrorOf(std::current_exception()));
      return;
    }
    startRetry_.succeeded();
    branch->waiting.pop_front();
    branch->busy = true;
    --freeSlots_;
  }
}

// Lives while one build runs, and after it while its final write is owed.
// The slot and the branch go back under mu_ once the build has ended, and
// the dispatcher joins the thread after its last act.
void Manager::Impl::buildThread(Task task, BranchLock* branch) {
  lowerPriority();
  std::optional<Outcome> owed = run(task);
  {
    std::lock_guard lock(mu_);
    branch->busy = false;
    if (!branch->waiting.empty()) ready_.emplace(branch->waiting.front().seq, branch);
    ++freeSlots_;
  }
  wake_.notify_all();
  if (owed) finishOwed(task.id, *owed);
  std::lock_guard lock(mu_);
  auto self = builders_.find(task.seq);
  ended_.push_back(std::move(self->second));
  builders_.erase(self);
  wake_.notify_all();
  changed_.notify_all();
}

std::optional<Manager::Outcome> Manager::Impl::run(const Task& task) {
  Outcome outcome{std::string(db::StatusFailed), ""};
  BuildEvent event;
  event.id = task.id;
  event.repo = task.repo, event.branch = task.branch, event.commit = task.commit;
  const auto began = std::chrono::steady_clock::now();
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
    Cleanup cleanup{*this, task.id};
    bool started = false;
    if (task.attach) {
      outcome = resume(task.id, *task.attach);
    } else {
      LogFile log = openLog(task.id);
      // A start that cannot be written leaves the task queued: the next start
      // of the service runs it.
      const auto start = [&] {
        event.startedAt = db::Now();
        started = markRunning(task.id, event.startedAt, log);
      };
      if (!persist(task.id, "start", start, Until::Stop) || !started) {
        // Cancelled while it waited, deleted, or the service stops: the row
        // names no log, and none is left.
        if (log.fd.Valid()) ::unlink(log.path.c_str());
        return std::nullopt;
      }
      qel::Logf("build #%d started: repo %s, branch %s, commit %s", task.id, task.repo, task.branch,
                task.commit);
      report(event);
      try {
        outcome = exec(task.id, task.repo, task.branch, task.commit, task.args, log);
      } catch (...) {
        logFailure(task.id, std::current_exception());
      }
    }
  } catch (...) {
    logFailure(task.id, std::current_exception());
  }
  if (outcome.status.empty()) {
    // Its job goes on; the row stays running and the note stays for the
    // next start.
    qel::Logf("build #%d: left running on the %s executor", task.id, executor_->Name());
    return std::nullopt;
  }
  if (stopping()) {
    std::lock_guard lock(mu_);
    ++stoppedBuilds_;
  }
  event.kind = BuildEvent::Kind::Ended;
  event.status = outcome.status;
  event.finishedAt = db::Now();
  event.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  event.hasArtifacts = !outcome.artifactDir.empty();
  // Noted down before the row is written: that write may wait out the
  // database's whole busy timeout, and should the service die meanwhile, the
  // next start takes the true outcome from the note instead of failing the
  // build. The row's commit is synced; the note is synced only once it has
  // to stand in for the row for longer (the first write failed), so a build
  // costs the syncs of its two row writes and no more. A power loss between
  // the note and the commit fails the build, as one a moment earlier would.
  const std::string worktree = detail::joinPath({cfg_.Workdir, "builds", task.repo, task.branch});
  detail::RunRecord ended;
  ended.id = task.id;
  ended.bootId = detail::CurrentBootId();
  ended.worktree = worktree;
  ended.artifactDir = outcome.artifactDir;
  ended.status = outcome.status;
  if (dyn::Error err = detail::WriteRunRecord(cfg_.Workdir, ended)) {
    qel::Logf("build #%d: %v", task.id, err);
  }
  bool written = false;
  try {
    writeOutcome(task.id, outcome, event.finishedAt);
    forgetRun(task.id);
    written = true;
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      owed_[task.id] = outcome;
    }
    if (dyn::Error err = detail::WriteRunRecord(cfg_.Workdir, ended, detail::Outlive::PowerLoss)) {
      qel::Logf("build #%d: %v", task.id, err);
    }
    qel::Logf("build #%d: writing the final status failed (try 1), retrying: %v", task.id,
              tov::ErrorOf(std::current_exception()));
  }
  logEnded(event);
  report(event);
  if (written) return std::nullopt;
  return outcome;
}

void Manager::Impl::finishOwed(std::int64_t id, const Outcome& outcome) {
  const bool written = persist(
      id, "final status", [&] { writeOutcome(id, outcome, db::Now()); }, Until::Quit);
  if (written) forgetRun(id);
  std::lock_guard lock(mu_);
  owed_.erase(id);
}

// Checking that the task is still queued and marking it running is one
// statement: a cancel that was answered with success can never be overwritten.
// The log path goes with it (a commit, and its sync, fewer per build).
bool Manager::Impl::markRunning(std::int64_t id, const std::string& startedAt, const LogFile& log) {
  const std::optional<std::string> logPath = log.fd.Valid() ? std::optional(log.rel) : std::nullopt;
  auto res = sqon::Exec(
      *db_, "UPDATE builds SET status='running', started_at=?, log_path=? WHERE id=? AND status='queued'",
      startedAt, logPath, id);
  return sqon::RowsAffected(res) > 0;
}

void Manager::Impl::writeOutcome(std::int64_t id, const Outcome& outcome, const std::string& finishedAt) {
  if (outcome.status == "cancelled") {
    sqon::Exec(*db_, "UPDATE builds SET status=?, finished_at=? WHERE id=?", outcome.status, finishedAt, id);
  } else {
    sqon::Exec(*db_, "UPDATE builds SET status=?, finished_at=?, artifact_dir=? WHERE id=?", outcome.status,
               finishedAt, outcome.artifactDir, id);
  }
}

void Manager::Impl::report(const BuildEvent& event) {
  if (!observer_) return;
  try {
    observer_(event);
  } catch (...) {
    logFailure(event.id, std::current_exception());
  }
}

dyn::Error Manager::Impl::Cancel(std::int64_t id) {
  if (auto ended = FinalOutcome(id)) return tov::Errorf("任务已结束（%s），无法取消", ended->status);
  std::string st = status(id);
  if (st == "queued") {
    const std::string finishedAt = db::Now();
    auto res =
        sqon::Exec(*db_, "UPDATE builds SET status='cancelled', finished_at=? WHERE id=? AND status='queued'",
                   finishedAt, id);
    if (sqon::RowsAffected(res) > 0) {
      reportCancelledWhileQueued(id, finishedAt);
      return {};
    }
    st = status(id);  // its build started (or it was cancelled) in between
  }
  if (st.empty()) return tov::New("任务不存在");
  if (st != "running") return tov::Errorf("任务已结束（%s），无法取消", st);
  std::shared_ptr<proc::Child> child;
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    if (auto c = cancelled_.find(id); c != cancelled_.end()) c->second = true;
    if (auto p = procs_.find(id); p != procs_.end()) child = p->second;
    if (auto j = jobs_.find(id); j != jobs_.end()) job = j->second;
  }
  // The Child stays valid through our reference, and signals nothing once it
  // has been reaped, so a recycled pid is never hit. The outcome is not checked.
  if (child) child->KillGroup(SIGKILL);
  if (job) job->Kill();
  return {};
}

// The cancel has been written: a failure to read the row's details is logged,
// not raised, and the end is logged anyway.
void Manager::Impl::reportCancelledWhileQueued(std::int64_t id, const std::string& finishedAt) {
  BuildEvent event;
  event.kind = BuildEvent::Kind::Ended;
  event.id = id;
  event.status = db::StatusCancelled;
  event.finishedAt = finishedAt;
  bool read = false;
  try {
    auto row = sqon::QueryRow(*db_, "SELECT repo,branch,commit_hash FROM builds WHERE id=?", id);
    if (row && !row->empty()) {
      event.repo = row->Str("repo"), event.branch = row->Str("branch"),
      event.commit = row->Str("commit_hash");
      read = true;
    }
  } catch (...) {
    logFailure(id, std::current_exception());
  }
  logEnded(event);
  if (read) report(event);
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

void Manager::Impl::setJob(std::int64_t id, std::shared_ptr<Job> job) {
  std::lock_guard lock(mu_);
  if (job) {
    jobs_[id] = std::move(job);
  } else {
    jobs_.erase(id);
  }
}

// The build's final status is in the database: its note and the exit
// marker its job may have left go.
void Manager::Impl::forgetRun(std::int64_t id) {
  detail::RemoveRunRecord(cfg_.Workdir, id);
  ::unlink(detail::joinPath({cfg_.Workdir, dyn::Sprintf("logs/%d.exit", id)}).c_str());
}

bool Manager::Impl::running(std::int64_t id) {
  std::lock_guard lock(mu_);
  return cancelled_.contains(id);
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
