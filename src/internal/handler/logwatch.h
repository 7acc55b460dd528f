// Growth of the build logs, watched through one inotify instance on the
// work directory's logs/ for every follower of every log: a follower waits
// until its log's file changes (or a timeout passes) without a descriptor or
// a thread of its own. Internal to the handler unit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "sys/fd.h"

namespace vornake::handler::detail {

class LogWatch {
 public:
  // Watches logsDir; when inotify is not to be had, waits simply time out
  // (followers then read at their timeout's pace).
  explicit LogWatch(const std::string& logsDir);
  ~LogWatch();  // ends the thread
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // A follower's interest in the file `name` below logs/, for its life:
  // only changes of followed files are counted.
  class Interest {
   public:
    Interest(LogWatch& watch, std::string name);
    ~Interest();
    Interest(const Interest&) = delete;
    Interest& operator=(const Interest&) = delete;

    // How often the file has changed since the interest began.
    std::uint64_t Changes() const;
    // Waits until the file has changed more than `seen` times, or `timeout`
    // passed.
    void WaitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const;

   private:
    LogWatch& watch_;
    const std::string name_;
  };

 private:
  // A followed file: a change wakes its followers only.
  struct Followed {
    int followers = 0;
    std::uint64_t changes = 0;
    std::condition_variable changed;
  };
  void loop();

  sys::Fd inotify_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Followed> followed_;  // guarded by mu_
  bool stop_ = false;                                   // guarded by mu_
  std::thread thread_;                                  // started last
};

}  // namespace vornake::handler::detail
