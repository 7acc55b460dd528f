#include "internal/handler/logwatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace vornake::handler::detail {

namespace {

// How often the thread looks whether it should end.
constexpr int kStopCheckMillis = 200;

}  // namespace

LogWatch::LogWatch(const std::string& logsDir) : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (inotify_.Valid() &&
      ::inotify_add_watch(inotify_.Get(), logsDir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE) >= 0) {
    thread_ = std::thread([this] { loop(); });
  }
}

LogWatch::~LogWatch() {
  {
    const std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

LogWatch::Interest::Interest(LogWatch& watch, std::string name) : watch_(watch), name_(std::move(name)) {
  const std::lock_guard lock(watch_.mu_);
  ++watch_.followed_[name_].followers;
}

LogWatch::Interest::~Interest() {
  const std::lock_guard lock(watch_.mu_);
  if (const auto it = watch_.followed_.find(name_);
      it != watch_.followed_.end() && --it->second.followers == 0)
    watch_.followed_.erase(it);
}

std::uint64_t LogWatch::Interest::Changes() const {
  const std::lock_guard lock(watch_.mu_);
  return watch_.followed_.at(name_).changes;
}

void LogWatch::Interest::WaitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(watch_.mu_);
  Followed& file = watch_.followed_.at(name_);  // stays while this interest does
  file.changed.wait_for(lock, timeout, [&] { return watch_.stop_ || file.changes > seen; });
}

void LogWatch::loop() {
  alignas(inotify_event) std::array<char, 16 * 1024> events;
  while (true) {
    {
      const std::lock_guard lock(mu_);
      if (stop_) break;
    }
    pollfd p{inotify_.Get(), POLLIN, 0};
    if (::poll(&p, 1, kStopCheckMillis) <= 0) continue;
    const ssize_t n = ::read(inotify_.Get(), events.data(), events.size());
    if (n <= 0) continue;
    const std::lock_guard lock(mu_);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events.data() + at);
      if (e->len > 0) {
        if (const auto it = followed_.find(e->name); it != followed_.end()) {
          ++it->second.changes;
          it->second.changed.notify_all();
        }
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  const std::lock_guard lock(mu_);
  for (auto& [name, file] : followed_) file.changed.notify_all();
}

}  // namespace vornake::handler::detail
