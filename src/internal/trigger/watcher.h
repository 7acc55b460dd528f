// The push watcher: keeps the branch heads of every repository a push rule
// names and queues a task (trigger "push") for each matching branch whose
// head moves: a new commit, a force push, a new branch.
//
// Heads are read from the ref files (heads.h), never by running git: inotify
// on each watched repository's git directory (for packed-refs) and on
// refs/heads with its sub-directories tells which repository to read again,
// and a slow sweep every `poll` reads them all (and takes in repositories
// that appeared) in case an event was lost. A burst of ref updates (one push
// of many branches) is read once, `settle` after its last event.
//
// Heads are remembered in the table `trigger_heads` of the build database.
// Start remembers the current heads of repositories seen for the first time
// without building; a head that moved while the service was down is built
// once. Every task goes through Enqueue (enqueue.h): one waiting task per
// branch and rule, and no rebuild of a commit built successfully with the
// same arguments.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/builder/builder.h"
#include "internal/trigger/heads.h"
#include "internal/trigger/rules.h"
#include "sqon/sqlite/sqlite.h"
#include "sys/fd.h"
#include "textmatch/textmatch.h"

namespace vornake::trigger {

class Watcher {
 public:
  struct Options {
    std::chrono::milliseconds poll{30'000};
    std::chrono::milliseconds settle{20};
  };

  // The rules must have passed Check.
  Watcher(std::shared_ptr<sqon::sqlite::DB> db, builder::Manager& bm, std::string repoDir,
          std::vector<PushRule> rules, Options options);
  Watcher(std::shared_ptr<sqon::sqlite::DB> db, builder::Manager& bm, std::string repoDir,
          std::vector<PushRule> rules)
      : Watcher(std::move(db), bm, std::move(repoDir), std::move(rules), Options{}) {}
  // Stops the watching thread and closes the inotify descriptor.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Reads and remembers every watched repository's heads (queuing those
  // that moved since the last run), then watches on a thread of its own.
  // Rule patterns that match no repository are logged once. Call once.
  void Start();

  // Reads the repository's heads now and queues what moved: the number of
  // tasks queued, or none when no rule names the repository. Safe to call
  // from any thread.
  std::optional<int> Check(const std::string& repo);

 private:
  struct Rule {
    textmatch::Matcher repo;
    std::vector<textmatch::Matcher> branches;
    std::string args;
  };
  struct Watch {
    std::string repo;
    std::string path;
    bool gitDir = false;  // the git directory itself: only packed-refs matters there
  };

  bool watched(const std::string& repo) const;
  void sweep();
  void addRepo(const std::string& repo);
  void addTree(const std::string& repo, const std::string& dir);
  void watchFailed(const std::string& repo);
  void run();
  void readEvents(std::map<std::string, bool>& dirty);
  int checkLocked(const std::string& repo);
  void storeHeads(const std::string& repo, const Heads& before, const Heads& after);

  const std::shared_ptr<sqon::sqlite::DB> db_;
  builder::Manager& bm_;
  const std::string repoDir_;
  const Options options_;
  std::vector<Rule> rules_;

  std::mutex mu_;                       // the heads and the watches
  std::map<std::string, Heads> known_;  // repository -> heads, of the watched repositories
  std::unordered_map<int, Watch> watches_;
  std::set<std::string> watching_;  // repositories whose git directory is watched
  bool watchLimitLogged_ = false;
  sys::Fd inotify_;
  sys::Fd wake_;  // an eventfd that ends the thread
  std::thread thread_;
};

}  // namespace vornake::trigger
