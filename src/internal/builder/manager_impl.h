// The manager's inside: the queue, the build slots, the branch locks and the
// tables of running builds, shared by manager.cpp (scheduling, status
// transitions, cancel) and exec.cpp (one build).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/builder/builder.h"
#include "internal/builder/executor.h"
#include "internal/builder/runrecord.h"
#include "proc/proc.h"
#include "sqon/sqon.h"

namespace vornake::builder {

class Manager::Impl {
 public:
  Impl(std::shared_ptr<sqon::Operator> db, Config cfg);
  ~Impl();

  void Submit(std::int64_t id);
  dyn::Error Cancel(std::int64_t id);
  void SetObserver(std::function<void(const BuildEvent&)> observer);
  void Resume();
  void Reattach(const std::vector<std::int64_t>& ids);
  int Stop();

  using Outcome = Manager::Outcome;
  std::optional<Outcome> FinalOutcome(std::int64_t id);
  bool running(std::int64_t id);  // Manager::Running

  // A build's log file, logs/<id>.log, opened before the build is marked
  // running, so that the one write that marks it names the log as well.
  struct LogFile {
    std::string rel;   // relative to the work directory
    std::string path;  // absolute
    proc::Fd fd;       // invalid when it could not be opened
    int openError = 0;
  };
  LogFile openLog(std::int64_t id);  // exec.cpp
  // One build of a task that is marked running (exec.cpp). An empty status
  // means the build goes on without us: its job was detached at a stop.
  Outcome exec(std::int64_t id, const std::string& repo, const std::string& branch, const std::string& commit,
               const std::string& argText, const LogFile& logFile);
  // The rest of a build whose job an earlier process started (exec.cpp).
  Outcome resume(std::int64_t id, const detail::RunRecord& record);

 private:
  struct Task {
    std::int64_t id = 0;
    std::uint64_t seq = 0;  // submission order
    std::string repo, branch, commit, args;
    // Set for a build taken up after a restart: it runs already.
    std::optional<detail::RunRecord> attach;
  };
  // One per repository branch, created on first use and never removed: the
  // branch's tasks that wait, oldest first, and whether one of its builds runs.
  struct BranchLock {
    bool busy = false;
    std::deque<Task> waiting;
  };

  // A dispatcher step that failed (reading a task's row, starting a build
  // thread) holds its work back until it is due again; the pause doubles
  // with each failure in a row, from 50 ms up to 2 s.
  struct Retry {
    using Clock = std::chrono::steady_clock;
    int failures = 0;  // in a row; 0: not held back
    std::chrono::milliseconds pause{0};
    Clock::time_point due;
    bool ready(Clock::time_point now) const { return failures == 0 || now >= due; }
    void failed();
    void succeeded() { failures = 0; }
  };

  BranchLock& branchLock(const std::string& repo, const std::string& branch);  // mu_ held
  std::string status(std::int64_t id);
  void setProc(std::int64_t id, std::shared_ptr<proc::Child> child);
  bool isCancelled(std::int64_t id);
  void clearCancelled(std::int64_t id);

  void dispatchLoop();
  std::optional<Retry::Clock::time_point> retryDue();  // mu_ held
  // False when the row could not be read; `attempt` counts the tries.
  bool readTask(std::int64_t id, std::uint64_t seq, int attempt);
  void enqueue(Task task);  // mu_ held
  void startBuilds();       // mu_ held
  void buildThread(Task task, BranchLock* branch);
  // The outcome whose final write failed, after a first try with the slot and
  // the branch still held; none when the row is final (or never started).
  std::optional<Outcome> run(const Task& task);
  bool markRunning(std::int64_t id, const std::string& startedAt, const LogFile& log);
  void report(const BuildEvent& event);
  void reportCancelledWhileQueued(std::int64_t id, const std::string& finishedAt);
  void finishOwed(std::int64_t id, const Outcome& outcome);
  void setJob(std::int64_t id, std::shared_ptr<Job> job);
  void forgetRun(std::int64_t id);
  // Starts the script through the executor and waits for its end, noting
  // its handle in the build's running note. A refused start is the error.
  std::pair<JobEnd, dyn::Error> runJob(const ScriptJob& job, detail::RunRecord record);
  JobEnd waitJob(std::int64_t id, std::shared_ptr<Job> job);
  void writeOutcome(std::int64_t id, const Outcome& outcome, const std::string& finishedAt);
  // Runs a status write until it succeeds, logging every failed try. Gives up
  // (false) once the service stops for a start write, once it quits for others.
  enum class Until { Stop, Quit };
  bool persist(std::int64_t id, std::string_view what, const std::function<void()>& write, Until until);
  bool stopping();

  const Config cfg_;
  const std::unique_ptr<Executor> executor_;
  std::function<void(const BuildEvent&)> observer_;  // set before the first Submit, read-only afterwards
  const std::shared_ptr<sqon::Operator> db_;

  std::mutex mu_;                 // guards everything below; never held while waiting for a build or a child
  std::condition_variable wake_;  // the dispatcher's: a task arrived, a build ended, stop
  int freeSlots_;
  std::map<std::string, BranchLock> locks_;                       // key: repository, NUL, branch
  std::map<std::int64_t, std::shared_ptr<proc::Child>> procs_;    // the git command each build runs
  std::map<std::int64_t, std::shared_ptr<Job>> jobs_;             // the script each build runs
  std::map<std::int64_t, bool> cancelled_;                        // an entry for every task whose build runs
  std::deque<std::pair<std::int64_t, std::uint64_t>> submitted_;  // ids whose rows are not read yet
  Retry readRetry_;                                               // the row at the head of submitted_
  Retry startRetry_;                                              // every start of a build
  std::uint64_t nextSeq_ = 0;
  // Idle branches with waiting tasks, ordered by the submission of their oldest.
  std::set<std::pair<std::uint64_t, BranchLock*>> ready_;
  std::map<std::uint64_t, std::thread> builders_;  // running build threads by task seq
  std::vector<std::thread> ended_;                 // finished build threads, not joined yet
  std::map<std::int64_t, Outcome> owed_;           // ended builds whose final write is being retried
  bool stopping_ = false;                          // no build starts any more
  bool quitting_ = false;                          // writes still owed are left to the next start
  int stoppedBuilds_ = 0;
  std::condition_variable changed_;  // a build thread ended, or stopping_/quitting_ were set
  std::thread dispatcher_;           // started last, joined first
};

}  // namespace vornake::builder
