// Internal to the server: a connection as the pool and the acceptor see it,
// without the HTTP machinery it carries (conn.h); the limits it is admitted
// under; and the pool that keeps it between requests (pool.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "net/deadline.h"
#include "net/server.h"
#include "net/socket.h"

namespace net::detail {

// The connections one server holds, counted against its cap and against
// the limit of each client address. Safe for concurrent use.
class Admission {
 public:
  Admission() = default;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Set before the first Admit.
  void SetLimits(std::int64_t cap, std::int64_t perAddress) {
    cap_ = cap;
    perAddress_ = perAddress;
  }

  enum class Verdict { admitted, full, addressFull };
  // Counts a connection from `address` (any stable key of the peer's
  // address) unless it would pass the cap or the address's limit.
  Verdict Admit(const std::string& address);
  // A connection admitted from `address` has ended.
  void Leave(const std::string& address);

  std::int64_t Live() const { return live_.load(std::memory_order_relaxed); }

 private:
  std::int64_t cap_ = 0, perAddress_ = 0;
  std::atomic<std::int64_t> live_{0};
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> byAddress_;  // guarded by mu_
};

// A connection's place under its server's limits, held for the life of the
// object or until Release.
class LiveSlot {
 public:
  LiveSlot(std::shared_ptr<Admission> admission, std::string address)
      : admission_(std::move(admission)), address_(std::move(address)) {}
  ~LiveSlot() { Release(); }
  LiveSlot(LiveSlot&& other) noexcept
      : admission_(std::move(other.admission_)),
        address_(std::move(other.address_)),
        released_(other.released_.load(std::memory_order_relaxed)) {}
  LiveSlot(const LiveSlot&) = delete;
  LiveSlot& operator=(const LiveSlot&) = delete;
  LiveSlot& operator=(LiveSlot&&) = delete;

  // Gives the place up early, once; safe beside the owner's use of the
  // connection.
  void Release() {
    if (admission_ && !released_.exchange(true, std::memory_order_relaxed)) admission_->Leave(address_);
  }
  const Admission* Of() const { return admission_.get(); }

 private:
  std::shared_ptr<Admission> admission_;
  std::string address_;
  std::atomic<bool> released_{false};
};

// One client connection between and during its requests.
class Connection {
 public:
  virtual ~Connection() = default;
  // Serves, on the calling thread, the requests that have arrived (at least
  // one byte of the first must have), and takes in what has arrived of the
  // next without waiting for the rest. True when the connection waits, until
  // WaitDeadline(), for its next request or for the rest of one that has
  // begun (MidRequest()); false when it has ended.
  virtual bool ServeReady() = 0;
  virtual Clock::time_point WaitDeadline() const = 0;
  virtual bool MidRequest() const = 0;
  // The connection is being closed while it waits: its place under the
  // server's limits is free from now, before the worker that takes it up
  // again has closed it.
  virtual void ReleaseSlot() = 0;
  // The limits it was admitted under.
  virtual const Admission* AdmittedBy() const = 0;
  virtual int fd() const = 0;
};

// A connection for an accepted socket, set up; null when the peer is gone
// already (conn.cpp).
std::unique_ptr<Connection> OpenConnection(Fd sock, std::shared_ptr<Handler> handler, const Limits& limits,
                                           LiveSlot slot);

// Keeps a connection without a thread until its next byte arrives (then a
// worker of the pool serves it) or `deadline` passes (then it is closed).
// Throws when the pool cannot be made (pool.cpp).
void Park(std::unique_ptr<Connection> conn, Clock::time_point deadline);

// Closes the connection of `admission` that has waited longest for its next
// request (or its first), as an idle one whose time ran out is closed; its
// place is free on return. False when every connection of `admission` is
// busy with a request (pool.cpp).
bool CloseOldestIdle(const Admission& admission);

}  // namespace net::detail
