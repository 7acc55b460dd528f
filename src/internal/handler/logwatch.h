// Growth of the build logs, watched through one inotify instance on the
// work directory's logs/ for every follower of every log: a follower waits
// until its log's file changes (or a timeout passes) without a descriptor or
// a thread of its own. A change wakes the followers of that file only, each
// on a futex of the file's change count: hundreds of followers of one build
// wake without taking a lock in turn. Internal to the handler unit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "sys/fd.h"

namespace vornake::handler::detail {

class LogWatch {
  struct Followed;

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

    // The file's change count (it wraps around).
    std::uint32_t Changes() const;
    // Waits until the change count is no longer `seen`, or `timeout` passed.
    void WaitForChange(std::uint32_t seen, std::chrono::milliseconds timeout) const;

   private:
    LogWatch& watch_;
    const std::string name_;
    Followed* file_;  // the watch's entry of the file, kept while this interest is
  };

 private:
  // A followed file.
  struct Followed {
    int followers = 0;                      // guarded by mu_
    std::atomic<std::uint32_t> changes{0};  // the futex its followers wait on
    void Changed();                         // counts a change, wakes them
  };
  void loop();

  sys::Fd inotify_;
  std::mutex mu_;
  std::unordered_map<std::string, Followed> followed_;  // guarded by mu_; entries stay put
  std::atomic<bool> stop_{false};
  std::thread thread_;  // started last
};

}  // namespace vornake::handler::detail
