// Mirrors: repositories below the repository root kept as bare mirrors of
// remote ones. A missing mirror is cloned ("git clone --mirror"), a present
// one fetched with pruning every interval; each git run is cut off after
// git_timeout and never waits on a terminal (no password prompt, ssh in
// batch mode). A fetch that moves a head tells the push watcher at once.
//
// A failing clone or fetch is logged once per failure streak (and its end
// once); the repository's last fetch and the failure, if any, are kept for
// the repository listing. Nothing here blocks builds or requests: the work
// is done on one thread of its own, mirror after mirror.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/trigger/rules.h"

namespace vornake::trigger {

class Mirrors {
 public:
  struct State {
    std::string url;
    std::string lastFetch;   // local time text of the last successful fetch; "" while none
    std::string fetchError;  // the failure of the latest try; "" after a success
  };
  // Told the repository name after a clone or fetch succeeded.
  using Fetched = std::function<void(const std::string& repo)>;

  // The rules must have passed Check.
  Mirrors(std::string repoDir, std::vector<MirrorRule> rules, std::chrono::milliseconds gitTimeout,
          Fetched fetched = {});
  // Stops the thread; a git still running is killed by its time limit only,
  // so the stop waits at most that long.
  ~Mirrors();
  Mirrors(const Mirrors&) = delete;
  Mirrors& operator=(const Mirrors&) = delete;

  // Starts the thread: every mirror is brought up to date at once, then
  // every interval.
  void Start();

  // Clones or fetches one mirror now, on the caller's thread; true on
  // success. Unknown names give false.
  bool Update(const std::string& name);

  // The state of mirror `name`, none when it is no mirror.
  std::optional<State> Find(const std::string& name) const;

 private:
  struct Entry {
    MirrorRule rule;
    State state;
    std::chrono::steady_clock::time_point due{};
    bool failing = false;
  };
  void run();

  const std::string repoDir_;
  const std::chrono::milliseconds gitTimeout_;
  const Fetched fetched_;
  mutable std::mutex mu_;  // the entries' states
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, Entry> entries_;
  std::mutex gitMu_;  // one git run at a time per service
  std::thread thread_;
};

}  // namespace vornake::trigger
