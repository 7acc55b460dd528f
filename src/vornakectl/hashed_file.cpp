/*
 * Moves a download's bytes from the receiving thread to a worker thread. Add fills current_ and,
 * when it reaches kBlockSize, handOver queues it in full_. loop takes blocks from full_, hashes
 * them, writes them to fd_, and returns the buffers through spare_. At most kBlocks buffers are
 * created, after which handOver waits for a spare; mu_ and changed_ guard the shared queues and
 * flags. A write error is stored in error_ and thrown by the next handOver or Finish.
 */
#include "vornakectl/hashed_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vornakectl {

HashedFile::HashedFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  current_.reserve(kBlockSize);
  thread_ = std::thread([this] { loop(); });
}

HashedFile::~HashedFile() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // Dropping the queued blocks means the thread ends after at most the one block it already
    // holds.
    full_.clear();
  }
  changed_.notify_all();
  thread_.join();
}

void HashedFile::throwIfFailed() {
  if (!error_.empty()) throw std::runtime_error("cannot write " + name_ + ": " + error_);
}

void HashedFile::Add(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t n = std::min(piece.size(), kBlockSize - current_.size());
    current_.append(piece.data(), n);
    piece.remove_prefix(n);
    if (current_.size() == kBlockSize) handOver();
  }
}

void HashedFile::handOver() {
  std::unique_lock lock(mu_);
  throwIfFailed();
  full_.push_back(std::move(current_));
  changed_.notify_all();
  if (spare_.empty() && blocks_ < kBlocks) {
    ++blocks_;
    current_ = std::string();
  } else {
    // Also wakes on a write error, so Add never waits forever for a buffer the failed thread still
    // returns.
    changed_.wait(lock, [&] { return !spare_.empty() || !error_.empty(); });
    throwIfFailed();
    current_ = std::move(spare_.back());
    spare_.pop_back();
  }
  current_.clear();
  current_.reserve(kBlockSize);
}

std::array<std::uint8_t, 32> HashedFile::Finish() {
  if (!current_.empty()) handOver();
  std::unique_lock lock(mu_);
  // Waits until the queue is empty and the thread holds no block, so the digest covers every byte
  // added.
  changed_.wait(lock, [&] { return (full_.empty() && !busy_) || !error_.empty(); });
  throwIfFailed();
  return hash_.Final();
}

void HashedFile::loop() {
  for (;;) {
    std::string block;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return closing_ || !full_.empty(); });
      if (closing_) return;
      block = std::move(full_.front());
      full_.pop_front();
      busy_ = true;
    }
    hash_.Update(block);
    std::string failure;
    for (std::size_t done = 0; done < block.size();) {
      const ssize_t n = ::write(fd_, block.data() + done, block.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = std::strerror(errno);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    {
      std::lock_guard lock(mu_);
      busy_ = false;
      if (!failure.empty()) error_ = failure;
      spare_.push_back(std::move(block));
    }
    changed_.notify_all();
  }
}

}  // namespace vornakectl
