/*
 * Opens files beneath a server root whose directory descriptor is cached for kHold and shared
 * between threads. Open uses the held descriptor and retries once with a freshly opened root when
 * the file is missing. mu_ guards dir_ and opened_. Callers keep a shared_ptr copy, so a
 * descriptor stays open while it is in use even after reopen replaces it.
 */
#include "net/heldroot.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "sys/confine.h"

namespace net {

std::unique_ptr<FileContent> OpenBelow(int dirFd, const std::string& rel) {
  auto opened = sys::OpenBeneath(dirFd, rel, O_RDONLY | O_NONBLOCK);
  // Mapping EXDEV and ELOOP to ENOENT also lets Open treat an escaping path like a missing file
  // and retry it against a fresh root.
  if (opened.error == EXDEV || opened.error == ELOOP) opened.error = ENOENT;
  if (opened.error) throw std::system_error(opened.error, std::generic_category(), "open " + rel);
  return std::make_unique<FileContent>(opened.fd.Release());
}

std::unique_ptr<FileContent> HeldRoot::Open(const std::string& rel) {
  const auto now = std::chrono::steady_clock::now();
  auto dir = held(now);
  try {
    return OpenBelow(dir->Get(), rel);
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT) throw;
  }
  // Missing below the held root: perhaps the root was replaced.
  return OpenBelow(reopen(now)->Get(), rel);
}

std::shared_ptr<const sys::Fd> HeldRoot::held(std::chrono::steady_clock::time_point now) {
  {
    const std::lock_guard lock(mu_);
    // The copy of dir_ is taken under the lock, so it cannot be released mid-use.
    if (dir_ && now - opened_ < kHold) return dir_;
  }
  return reopen(now);
}

std::shared_ptr<const sys::Fd> HeldRoot::reopen(std::chrono::steady_clock::time_point now) {
  // The root is opened outside the lock; two threads may both reopen, and the last to take the
  // lock is kept.
  auto dir = std::make_shared<const sys::Fd>(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir->Valid()) throw std::system_error(errno, std::generic_category(), "open " + root_.string());
  const std::lock_guard lock(mu_);
  dir_ = dir;
  opened_ = now;
  return dir;
}

}  // namespace net
