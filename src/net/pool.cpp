// The connection pool: between requests, and while a request's header (or
// small body) is still arriving, a connection holds no thread. It waits,
// armed for one wake-up, in one epoll set for the whole process. A
// small pool of worker threads waits on that set itself: a worker takes one
// ready connection, serves the requests it has, and puts it back. A worker
// that takes the next connection straight away costs no thread switch, so
// under load a few workers carry many connections, as an event loop would,
// while handlers may still block.
//
// A handler that blocks holds its worker. When every worker is busy, none
// has taken a connection for a tick and none has run on a processor in that
// tick (so they wait, rather than work), a watcher starts a worker for each
// connection that is ready then (or one worker, when none is), so that slow
// requests (a git call, a long download, a large upload) never hold up the
// others for longer than that. Workers beyond the minimum leave after a while
// without work, and the memory a burst took is given back to the system then.
// The watcher also closes connections whose waiting time has run out.
#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/connection.h"
#include "net/socket.h"

namespace net::detail {
namespace {

using namespace std::chrono_literals;

// A busy pool gets a new worker when no connection was taken for this long.
constexpr auto kStallTick = 10ms;
// How often idle connections are checked against their deadlines.
constexpr auto kSweepTick = 100ms;
// A worker beyond the minimum leaves after this long without a connection.
constexpr int kRetireAfterMillis = 10'000;
// Bounds the workers that slow requests can make the pool start.
constexpr int kMaxWorkers = 4096;

// A connection goes from the worker that arms it to the one that takes it
// up through the kernel, which orders their accesses. The thread sanitizer
// sees that hand-over when a descriptor is added to an epoll set, not when
// it is re-armed: under it, a taken connection leaves the set and is added
// again, at the price of one more call per request.
#if defined(__SANITIZE_THREAD__)
constexpr bool kAddAgainOnPark = true;
#else
constexpr bool kAddAgainOnPark = false;
#endif

// A connection while it belongs to the pool. A worker owns it from the
// wake-up that hands it over until it is armed again; while it waits, only
// its deadline is touched by anyone else.
struct Entry {
  explicit Entry(std::unique_ptr<Connection> c) : conn(std::move(c)) {}
  const std::unique_ptr<Connection> conn;
  // When the watcher closes it; max while a worker serves it.
  std::atomic<Clock::rep> deadline{kNever};
  // When it began to wait (for making room at the connection cap).
  std::atomic<Clock::rep> waitingSince{0};
  // It waits for the rest of a request that has begun, and so is never
  // closed to make room.
  std::atomic<bool> midRequest{false};
  bool watched = false;  // registered in the epoll set; its owner's to touch

  static constexpr Clock::rep kNever = Clock::time_point::max().time_since_epoch().count();

  void SetDeadline(Clock::time_point t) {
    deadline.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Claims a waiting connection for closing: false when a worker has taken
  // it up, or someone else claimed it, meanwhile.
  bool ClaimForClose() {
    Clock::rep d = deadline.load(std::memory_order_relaxed);
    return d != kNever && deadline.compare_exchange_strong(d, kNever, std::memory_order_relaxed);
  }

  // Closes it while it waits: the shutdown wakes it, and the worker that
  // takes it up finds it ended and frees it. Its place is free at once, so
  // that the client (or another) may connect again.
  void CloseWaiting() {
    conn->ReleaseSlot();
    ::shutdown(conn->fd(), SHUT_RDWR);
  }
};

class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool();  // lives as long as the process
    return *pool;
  }

  // Adds a new connection; it closes when it cannot be watched.
  void Add(std::unique_ptr<Connection> conn, Clock::time_point deadline) {
    auto* entry = new Entry(std::move(conn));
    {
      std::lock_guard lock(mu_);
      entries_.insert(entry);
    }
    park(entry, deadline, false);
  }

  bool CloseOldestIdle(const Admission& admission) {
    const std::lock_guard lock(mu_);
    while (true) {
      Entry* oldest = nullptr;
      Clock::rep oldestSince = Entry::kNever;
      for (Entry* entry : entries_) {
        if (entry->deadline.load(std::memory_order_relaxed) == Entry::kNever) continue;  // busy
        if (entry->midRequest.load(std::memory_order_relaxed)) continue;
        if (entry->conn->AdmittedBy() != &admission) continue;
        const Clock::rep since = entry->waitingSince.load(std::memory_order_relaxed);
        if (since < oldestSince) {
          oldest = entry;
          oldestSince = since;
        }
      }
      if (oldest == nullptr) return false;
      if (oldest->ClaimForClose()) {
        oldest->CloseWaiting();
        return true;
      }
    }
  }

 private:
  Pool()
      : epfd_(::epoll_create1(EPOLL_CLOEXEC)),
        minWorkers_(static_cast<int>(2 * std::max(1u, std::thread::hardware_concurrency()))) {
    if (epfd_.Get() < 0) throw Failure("epoll_create1: " + ErrnoText(errno));
    std::thread([this] { watch(); }).detach();
    for (int i = 0; i < minWorkers_; ++i) spawn();
  }

  // Arms the entry for one wake-up; from here on another worker may own it.
  void park(Entry* entry, Clock::time_point deadline, bool midRequest) {
    entry->waitingSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    entry->midRequest.store(midRequest, std::memory_order_relaxed);
    entry->SetDeadline(deadline);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = entry;
    const int op = entry->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    entry->watched = true;
    // The last touch: once armed, the entry may be another worker's.
    if (::epoll_ctl(epfd_.Get(), op, entry->conn->fd(), &ev) != 0) drop(entry);
  }

  // Ends a connection its caller owns.
  void drop(Entry* entry) {
    {
      std::lock_guard lock(mu_);
      entries_.erase(entry);
    }
    delete entry;
  }

  // Starts a worker, which first serves `first` when it is given.
  void spawn(Entry* first = nullptr) {
    workers_.fetch_add(1, std::memory_order_relaxed);
    try {
      std::thread([this, first] {
        Worker self;
        enlist(self);
        if (first) serve(first);
        work();
        std::lock_guard lock(listMu_);
        std::erase(list_, &self);
      }).detach();
    } catch (const std::system_error&) {
      workers_.fetch_sub(1, std::memory_order_relaxed);  // tried again at the next stall
      if (first)
        park(first, Clock::time_point(Clock::duration(first->deadline.load(std::memory_order_relaxed))),
             first->midRequest.load(std::memory_order_relaxed));
    }
  }

  // Every worker waits in a slow handler: each connection ready now gets a
  // worker of its own; when none is ready, one more worker waits for the
  // next.
  void rescue() {
    std::array<epoll_event, 64> ready;
    const int n = ::epoll_wait(epfd_.Get(), ready.data(), static_cast<int>(ready.size()), 0);
    if (n <= 0) {
      spawn();
      return;
    }
    taken_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) spawn(static_cast<Entry*>(ready[static_cast<std::size_t>(i)].data.ptr));
  }

  // True when this worker may leave: there are more than the minimum.
  bool retire() {
    int n = workers_.load(std::memory_order_relaxed);
    while (n > minWorkers_) {
      if (workers_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  // A worker as the watcher sees it: its processor clock, and the time on
  // it at the watcher's last look.
  struct Worker {
    clockid_t clock{};
    std::int64_t lastNanos = -1;
  };

  void enlist(Worker& self) {
    if (::pthread_getcpuclockid(::pthread_self(), &self.clock) != 0) return;
    std::lock_guard lock(listMu_);
    list_.push_back(&self);
  }

  // True when no worker ran since the last look: the busy ones all wait.
  // Under load they run, and more workers would only switch among
  // themselves.
  bool noneRan() {
    bool ran = false;
    std::lock_guard lock(listMu_);
    for (Worker* w : list_) {
      timespec ts{};
      if (::clock_gettime(w->clock, &ts) != 0) continue;
      const std::int64_t nanos = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
      if (nanos != w->lastNanos) ran = true;
      w->lastNanos = nanos;
    }
    return !ran;
  }

  void work() {
    while (true) {
      idle_.fetch_add(1, std::memory_order_relaxed);
      epoll_event ev{};
      const int n = ::epoll_wait(epfd_.Get(), &ev, 1, kRetireAfterMillis);
      if (idle_.fetch_sub(1) == 1) nudgeWatcher();
      if (n == 0 && retire()) {
        ::malloc_trim(0);
        return;
      }
      if (n <= 0) continue;
      taken_.fetch_add(1, std::memory_order_relaxed);
      serve(static_cast<Entry*>(ev.data.ptr));
    }
  }

  // Serves what the connection has; parks it again unless it ended.
  void serve(Entry* entry) {
    if (kAddAgainOnPark) {
      ::epoll_ctl(epfd_.Get(), EPOLL_CTL_DEL, entry->conn->fd(), nullptr);
      entry->watched = false;
    }
    entry->SetDeadline(Clock::time_point::max());
    if (!entry->conn->ServeReady()) {
      drop(entry);
      return;
    }
    park(entry, entry->conn->WaitDeadline(), entry->conn->MidRequest());
  }

  // The last idle worker went to work: the watcher, if it is taking its
  // slow tick, looks sooner.
  void nudgeWatcher() {
    if (!watcherSlow_.exchange(false)) return;
    std::lock_guard lock(watchMu_);
    watchCv_.notify_one();
  }

  void watch() {
    std::uint64_t lastTaken = 0;
    bool active = false;
    auto nextSweep = Clock::now() + kSweepTick;
    std::unique_lock lock(watchMu_);
    while (true) {
      // While connections are being taken the watcher looks every stall
      // tick. After a quiet tick it looks less often, and the last idle
      // worker to go to work wakes it: waking it on every request of a
      // lightly loaded pool would cost a thread switch each.
      watcherSlow_.store(true);  // before the look at idle_, which workers change first
      const bool fast = active || idle_.load() == 0;
      if (fast) watcherSlow_.store(false, std::memory_order_relaxed);
      watchCv_.wait_for(lock,
                        fast ? std::chrono::milliseconds(kStallTick) : std::chrono::milliseconds(kSweepTick));
      watcherSlow_.store(false, std::memory_order_relaxed);
      const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
      const bool allBusy = idle_.load(std::memory_order_relaxed) == 0;
      const bool ran = !noneRan();
      if (allBusy && taken == lastTaken && !ran && workers_.load(std::memory_order_relaxed) < kMaxWorkers) {
        rescue();
      }
      active = allBusy || taken != lastTaken;
      lastTaken = taken;
      if (Clock::now() >= nextSweep) {
        sweep();
        nextSweep = Clock::now() + kSweepTick;
      }
    }
  }

  // Connections whose idle time ran out are shut down: that wakes them, and
  // the worker that takes them up finds them ended and closes them. Only the
  // owner of a connection ever frees it.
  void sweep() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    std::lock_guard lock(mu_);
    for (Entry* entry : entries_) {
      if (entry->deadline.load(std::memory_order_relaxed) <= now && entry->ClaimForClose())
        entry->CloseWaiting();
    }
  }

  Fd epfd_;
  // Two workers per processor: measured on 2 processors at 50 connections,
  // one per processor left them idle whenever a worker waited (on a
  // database lock, or preempted by a client on the same processor), and four
  // per processor switched more than they worked.
  const int minWorkers_;
  std::mutex mu_;
  // Every connection in the pool, for the sweep; guarded by mu_, which a
  // request never takes.
  std::unordered_set<Entry*> entries_;
  std::atomic<int> workers_{0};
  std::atomic<int> idle_{0};
  std::atomic<std::uint64_t> taken_{0};
  std::mutex listMu_;
  std::vector<Worker*> list_;  // guarded by listMu_
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  std::atomic<bool> watcherSlow_{false};
};

}  // namespace

void Park(std::unique_ptr<Connection> conn, Clock::time_point deadline) {
  Pool::Get().Add(std::move(conn), deadline);
}

bool CloseOldestIdle(const Admission& admission) {
  return Pool::Get().CloseOldestIdle(admission);
}

}  // namespace net::detail
