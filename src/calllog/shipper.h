// The shipper behind Logger: a bounded record queue from request threads to
// one thread that batches records and posts the batches through a libcurl
// multi handle (see action.h for the rules). Destroying the shipper stops its
// thread; records not yet sent and sends still in flight are abandoned.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calllog/action.h"

namespace calllog::detail {

inline constexpr std::size_t queueCapacity = 256;
inline constexpr std::size_t batchSize = 128;
inline constexpr int maxInFlight = 16;
inline constexpr long sendTimeoutMs = 3000;
inline constexpr std::size_t maxReplyBytes = 1 << 20;

class Shipper {
 public:
  explicit Shipper(const std::string& addr);
  ~Shipper();
  Shipper(const Shipper&) = delete;
  Shipper& operator=(const Shipper&) = delete;

  // Queues a record; waits while the queue is full.
  void Put(Record rec);

 private:
  struct Transfer;
  void run();
  void flush(std::int64_t now);
  void finish(Transfer* t, int result);
  void reportDropped(std::int64_t now, bool force);

  const std::string url_;
  void* multi_ = nullptr;  // CURLM*, owned

  std::mutex mu_;
  std::condition_variable notFull_;
  std::vector<Record> queue_;
  std::size_t wakeAt_ = batchSize;  // queue length that wakes the shipper
  bool stopping_ = false;

  // Owned by the shipper thread.
  std::vector<Record> batch_;
  std::vector<Transfer*> inFlight_;
  std::size_t dropped_ = 0;
  std::int64_t lastDropReport_ = 0;

  std::thread thread_;
};

}  // namespace calllog::detail
