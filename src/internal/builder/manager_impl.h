// The manager's inside: the queue, the build slots, the branch locks and the
// tables of running builds, shared by manager.cpp (scheduling, status
// transitions, cancel) and exec.cpp (one build).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/builder/builder.h"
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

  struct Outcome {
    std::string status;       // success, failed or cancelled
    std::string artifactDir;  // relative to Workdir; empty when nothing was collected
  };
  // One build of a task that is marked running (exec.cpp).
  Outcome exec(std::int64_t id, const std::string& repo, const std::string& branch, const std::string& commit,
               const std::string& argText);

 private:
  struct Task {
    std::int64_t id = 0;
    std::uint64_t seq = 0;  // submission order
    std::string repo, branch, commit, args;
  };
  // One per repository branch, created on first use and never removed: the
  // branch's tasks that wait, oldest first, and whether one of its builds runs.
  struct BranchLock {
    bool busy = false;
    std::deque<Task> waiting;
  };

  BranchLock& branchLock(const std::string& repo, const std::string& branch);  // mu_ held
  std::string status(std::int64_t id);
  void setProc(std::int64_t id, std::shared_ptr<proc::Child> child);
  bool isCancelled(std::int64_t id);
  void clearCancelled(std::int64_t id);

  void dispatchLoop();
  void readTask(std::int64_t id, std::uint64_t seq);
  void enqueue(Task task);  // mu_ held
  void startBuilds();       // mu_ held
  void buildThread(Task task, BranchLock* branch);
  void run(const Task& task);
  bool markRunning(std::int64_t id, const std::string& startedAt);
  void report(const BuildEvent& event);
  void reportCancelledWhileQueued(std::int64_t id, const std::string& finishedAt);
  std::pair<proc::WaitResult, dyn::Error> runScript(std::int64_t id, const proc::SpawnOptions& opts);
  void writeOutcome(std::int64_t id, const Outcome& outcome, const std::string& finishedAt);

  const Config cfg_;
  std::function<void(const BuildEvent&)> observer_;  // set before the first Submit, read-only afterwards
  const std::shared_ptr<sqon::Operator> db_;

  std::mutex mu_;                 // guards everything below; never held while waiting for a build or a child
  std::condition_variable wake_;  // the dispatcher's: a task arrived, a build ended, stop
  int freeSlots_;
  std::map<std::string, BranchLock> locks_;  // key: repository, NUL, branch
  std::map<std::int64_t, std::shared_ptr<proc::Child>> procs_;
  std::map<std::int64_t, bool> cancelled_;                        // an entry for every task whose build runs
  std::deque<std::pair<std::int64_t, std::uint64_t>> submitted_;  // ids whose rows are not read yet
  std::uint64_t nextSeq_ = 0;
  // Idle branches with waiting tasks, ordered by the submission of their oldest.
  std::set<std::pair<std::uint64_t, BranchLock*>> ready_;
  std::map<std::uint64_t, std::thread> builders_;  // running build threads by task seq
  std::vector<std::thread> ended_;                 // finished build threads, not joined yet
  bool stopping_ = false;
  std::thread dispatcher_;  // started last, joined first
};

}  // namespace vornake::builder
