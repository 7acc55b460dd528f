/*
 * Wakes the followers of build log files whenever inotify reports a change to a file in logs/. One
 * background thread, started only when both the inotify instance and its watch on the directory
 * succeed, reads events and, under mu_, bumps the change count of each followed name and
 * futex-wakes its waiters. An Interest registers a name's entry for its lifetime and waits on that
 * entry's count without taking the lock. The destructor sets stop_ and joins, and the thread's
 * last act wakes every follower so none sits out its timeout.
 */
#include "internal/handler/logwatch.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <ctime>
#include <utility>

namespace vornake::handler::detail {

namespace {

// How often the thread looks whether it should end.
constexpr int kStopCheckMillis = 200;

// The static_assert ensures the atomic is exactly a lock-free 32-bit word, so the kernel's futex
// and the atomic operate on the same memory.
long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* timeout) {
  static_assert(sizeof word == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

}  // namespace

// If either step fails no thread runs, and followers' waits simply time out.
LogWatch::LogWatch(const std::string& logsDir) : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (inotify_.Valid() &&
      ::inotify_add_watch(inotify_.Get(), logsDir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE) >= 0) {
    thread_ = std::thread([this] { loop(); });
  }
}

LogWatch::~LogWatch() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

LogWatch::Interest::Interest(LogWatch& watch, std::string name) : watch_(watch), name_(std::move(name)) {
  const std::lock_guard lock(watch_.mu_);
  // operator[] creates the entry on first interest; the pointer stays valid because unordered_map
  // nodes never move on rehash, and the entry is erased only when its last follower leaves.
  file_ = &watch_.followed_[name_];
  ++file_->followers;
}

LogWatch::Interest::~Interest() {
  const std::lock_guard lock(watch_.mu_);
  if (const auto it = watch_.followed_.find(name_);
      it != watch_.followed_.end() && --it->second.followers == 0)
    watch_.followed_.erase(it);
}

std::uint32_t LogWatch::Interest::Changes() const {
  return file_->changes.load(std::memory_order_acquire);
}

void LogWatch::Interest::WaitForChange(std::uint32_t seen, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Rechecked after every return, because the futex also returns spuriously, on timeout, or at
  // once when the count already moved.
  while (Changes() == seen && !watch_.stop_.load()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    futex(file_->changes, FUTEX_WAIT_PRIVATE, seen, &wait);  // returns at once when the count moved
  }
}

void LogWatch::Followed::Changed() {
  // Release pairs with the acquire load in Changes.
  changes.fetch_add(1, std::memory_order_release);
  futex(changes, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void LogWatch::loop() {
  alignas(inotify_event) std::array<char, 16 * 1024> events;
  while (!stop_.load()) {
    pollfd p{inotify_.Get(), POLLIN, 0};
    // The poll timeout lets the loop see stop_ within 200 ms; poll errors just retry.
    if (::poll(&p, 1, kStopCheckMillis) <= 0) continue;
    const ssize_t n = ::read(inotify_.Get(), events.data(), events.size());
    if (n <= 0) continue;
    const std::lock_guard lock(mu_);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events.data() + at);
      if (e->len > 0) {
        if (const auto it = followed_.find(e->name); it != followed_.end()) it->second.Changed();
      }
      // Events vary in length: the header plus e->len bytes of name, and len 0 marks an event on
      // the directory itself.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  const std::lock_guard lock(mu_);
  for (auto& [name, file] : followed_) file.Changed();  // their waits end with the stop
}

}  // namespace vornake::handler::detail
