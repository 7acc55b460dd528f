// The root directory of a file server, held open so that a request opens its
// file below the held descriptor, never outside it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "net/content.h"
#include "sys/fd.h"

namespace net {

// Opens rel below the directory open as dirFd, following links only while
// they stay inside it. Throws std::system_error (its code says why): a path
// that leads out is reported as missing.
std::unique_ptr<FileContent> OpenBelow(int dirFd, const std::string& rel);

// The root directory of a file server, held open for a second at a time, so
// that a request opens its file below the held descriptor instead of opening
// the root first. A root replaced on disk (a new UI moved into place) is
// served within that second, at once when the old one was removed.
class HeldRoot {
 public:
  explicit HeldRoot(std::filesystem::path root) : root_(std::move(root)) {}

  // Opens rel below the root; throws std::system_error as OpenBelow does.
  std::unique_ptr<FileContent> Open(const std::string& rel);

 private:
  std::shared_ptr<const sys::Fd> held(std::chrono::steady_clock::time_point now);
  // Throws std::system_error when the root cannot be opened.
  std::shared_ptr<const sys::Fd> reopen(std::chrono::steady_clock::time_point now);

  static constexpr auto kHold = std::chrono::seconds(1);
  const std::filesystem::path root_;
  std::mutex mu_;
  std::shared_ptr<const sys::Fd> dir_;
  std::chrono::steady_clock::time_point opened_;
};

}  // namespace net
