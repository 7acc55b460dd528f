/*
 * Opens a path below a directory descriptor and refuses any resolution that leaves it. OpenBeneath
 * tries openat2 with RESOLVE_BENEATH first, and sets a process-wide flag once the kernel answers
 * ENOSYS. After that, or when tests force it, fallback rejects lexical escapes, resolves the path
 * with realpath and checks the result against the resolved directory.
 */
#include "sys/confine.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace sys {

namespace {

// Whether openat2 is known to be missing (ENOSYS once: never again).
std::atomic<bool> noOpenat2{false};

// Calls fn with each element of a relative path, skipping empty and "."
// elements.
template <class Fn>
void forEachElement(std::string_view rel, Fn&& fn) {
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string_view seg = rel.substr(i, j - i);
    i = j + 1;
    if (!seg.empty() && seg != ".") fn(seg);
  }
}

std::string cleanRelative(std::string_view rel) {
  std::string out;
  forEachElement(rel, [&](std::string_view seg) {
    // A ".." drops the last kept element and never climbs above the start, so "a/../../b" gives
    // "b"; fallback refuses such paths earlier through escapesLexically.
    if (seg == "..") {
      const std::size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
      return;
    }
    if (!out.empty()) out.push_back('/');
    out.append(seg);
  });
  return out;
}

std::string realPath(const std::string& path, int& err) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    err = errno;
    return {};
  }
  err = 0;
  return resolved.get();
}

bool escapesLexically(std::string_view rel) {
  if (rel.starts_with('/')) return true;
  int depth = 0;
  bool escaped = false;
  forEachElement(rel, [&](std::string_view seg) {
    // Depth counts elements below the start; "a/../../b" reaches -1 at the second ".." and is
    // refused even though it ends inside.
    depth += seg == ".." ? -1 : 1;
    escaped |= depth < 0;
  });
  return escaped;
}

// realpath and a prefix check, for kernels without openat2. Racing renames
// can still move a checked path; the kernel's resolution has no such gap.
Opened fallback(int dirFd, std::string_view rel, int flags, Links links) {
  if (escapesLexically(rel)) return {Fd(), EXDEV};
  int err = 0;
  // The descriptor's directory, fully resolved, so the prefix check below compares like with like.
  const std::string root = realPath("/proc/self/fd/" + std::to_string(dirFd), err);
  if (err) return {Fd(), err};
  const std::string clean = cleanRelative(rel);
  const std::string lexical = clean.empty() ? root : (root == "/" ? "/" : root + "/") + clean;
  const std::string resolved = realPath(root + "/" + std::string(rel), err);
  if (err) return {Fd(), err};
  // A resolved path that differs from the lexical one means some component was a link.
  if (links == Links::None && resolved != lexical) return {Fd(), ELOOP};
  const std::string prefix = root == "/" ? "/" : root + "/";
  // The trailing slash keeps root "/srv" from admitting "/srvx".
  if (resolved != root && !resolved.starts_with(prefix)) return {Fd(), EXDEV};
  Fd fd(::open(resolved.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) return {Fd(), errno};
  return {std::move(fd), 0};
}

}  // namespace

Opened OpenBeneath(int dirFd, std::string_view rel, int flags, Links links) {
  // A NUL would cut the C string short and name another path.
  if (rel.find('\0') != std::string_view::npos) return {Fd(), EINVAL};
  const std::string path = rel.empty() ? "." : std::string(rel);
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (links == Links::None) how.resolve |= RESOLVE_NO_SYMLINKS;
    // EAGAIN and EINTR retry, at most eight attempts in all; ENOSYS breaks out to the fallback;
    // any other errno is final.
    for (int attempt = 0; attempt < 8; ++attempt) {
      const long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return {Fd(static_cast<int>(fd)), 0};
      // EAGAIN: a rename somewhere in the tree raced the resolution.
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno != ENOSYS) return {Fd(), errno};
      noOpenat2.store(true, std::memory_order_relaxed);
      break;
    }
    // Still believing openat2 present here means all eight attempts were retried.
    if (!noOpenat2.load(std::memory_order_relaxed)) return {Fd(), EAGAIN};
  }
  return fallback(dirFd, path, flags, links);
}

void ForceRealpathFallback(bool on) {
  noOpenat2.store(on, std::memory_order_relaxed);
}

Opened OpenBeneath(const std::string& root, std::string_view rel, int flags, Links links) {
  if (root.find('\0') != std::string::npos) return {Fd(), EINVAL};
  // O_PATH is enough to anchor the lookup; this descriptor closes on return, while the opened file
  // keeps its own.
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return {Fd(), errno};
  return OpenBeneath(dir.Get(), rel, flags, links);
}

}  // namespace sys
