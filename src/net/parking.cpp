// Parking idle connections: between requests a connection holds no thread;
// it waits in one epoll set watched by one thread for the whole process,
// until a byte (or the end) arrives and a new thread takes it up, or until its
// idle time runs out and it is closed. Parked connections still count as live.
#include <sys/epoll.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/server_internal.h"
#include "net/socket.h"

namespace net::detail {
namespace {

class Parking {
 public:
  static Parking& Get() {
    static Parking* parking = new Parking();  // lives as long as the process
    return *parking;
  }

  void Park(std::unique_ptr<Conn> conn, Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    Conn* c = conn.get();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = c;
    if (::epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, c->fd(), &ev) != 0) return;  // closes it
    parked_.emplace(c, deadline);
    byDeadline_.emplace(deadline, c);
    conn.release();
  }

 private:
  Parking() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epfd_.Get() < 0) throw Failure("epoll_create1: " + ErrnoText(errno));
    std::thread([this] { loop(); }).detach();
  }

  // Takes a connection out of the set; the caller owns it.
  std::unique_ptr<Conn> take(Conn* c) {
    auto it = parked_.find(c);
    if (it == parked_.end()) return nullptr;
    byDeadline_.erase({it->second, c});
    parked_.erase(it);
    ::epoll_ctl(epfd_.Get(), EPOLL_CTL_DEL, c->fd(), nullptr);
    return std::unique_ptr<Conn>(c);
  }

  void loop() {
    std::array<epoll_event, 256> events;
    while (true) {
      // New parkers may bring earlier deadlines: look again at least this often.
      int n = ::epoll_wait(epfd_.Get(), events.data(), static_cast<int>(events.size()), 100);
      std::vector<std::unique_ptr<Conn>> ready, expired;
      {
        std::lock_guard lock(mu_);
        for (int i = 0; i < n; ++i) {
          if (auto c = take(static_cast<Conn*>(events[static_cast<std::size_t>(i)].data.ptr))) {
            ready.push_back(std::move(c));
          }
        }
        const auto now = Clock::now();
        while (!byDeadline_.empty() && byDeadline_.begin()->first <= now) {
          expired.push_back(take(byDeadline_.begin()->second));
        }
      }
      for (auto& c : ready) Conn::ServeOnNewThread(std::move(c));
      // The expired ones close as they go out of scope, outside the lock.
    }
  }

  Fd epfd_;
  std::mutex mu_;
  std::unordered_map<Conn*, Clock::time_point> parked_;  // owned; guarded by mu_
  std::set<std::pair<Clock::time_point, Conn*>> byDeadline_;
};

}  // namespace

void Park(std::unique_ptr<Conn> conn, Clock::time_point deadline) {
  Parking::Get().Park(std::move(conn), deadline);
}

}  // namespace net::detail
