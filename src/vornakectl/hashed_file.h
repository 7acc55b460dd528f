// A download's bytes written to a file and hashed (SHA-256) on a thread of
// its own, so that the hash overlaps the transfer instead of holding up the
// thread that receives. Add copies each piece into one of a few blocks (at
// most kBlocks x kBlockSize bytes are held) and waits only when all of them
// are still being written. Blocks of 256 KiB stay in the processors' caches
// between the copy, the hash and the write: with 4 MiB blocks the download
// was slower than hashing on the receiving thread (see
// bench/clients/README.md).
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/checksum/checksum.h"

namespace vornakectl {

class HashedFile {
 public:
  static constexpr std::size_t kBlockSize = 256 << 10;
  static constexpr std::size_t kBlocks = 8;

  // fd: open for writing, owned by the caller; name: for error messages.
  HashedFile(int fd, std::string name);
  // Stops the thread; what was not yet written is dropped.
  ~HashedFile();
  HashedFile(const HashedFile&) = delete;
  HashedFile& operator=(const HashedFile&) = delete;

  // Throws std::runtime_error once a write has failed.
  void Add(std::string_view piece);
  // Writes and hashes the rest, and returns the digest of everything added.
  // Throws std::runtime_error when a write failed.
  std::array<std::uint8_t, 32> Finish();

 private:
  void handOver();  // the current block to the thread
  void loop();
  void throwIfFailed();  // mu_ held

  const int fd_;
  const std::string name_;
  vornake::checksum::Sha256 hash_;  // the thread's
  std::string current_;             // filled by Add
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> full_;    // waiting to be written
  std::vector<std::string> spare_;  // written, for Add to fill again
  std::size_t blocks_ = 1;          // made so far (current_ included)
  bool busy_ = false;               // the thread holds a block
  bool closing_ = false;
  std::string error_;
  std::thread thread_;  // started last
};

}  // namespace vornakectl
