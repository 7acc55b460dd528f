// Sending files: a small file range is copied into the output so that it
// leaves with the header; a larger one goes from the file to the socket by
// sendfile, in steps bounded by the send timeout.
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/conn.h"

namespace net::detail {
namespace {

// One sendfile call moves at most this much, so a large download does not
// hold the socket for long stretches.
constexpr std::size_t kSendfileChunk = 2 * 1024 * 1024;

// Holds a socket in non-blocking mode for its lifetime.
class NonBlocking {
 public:
  explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  int fd_;
  int flags_;
};

}  // namespace

std::string ReadFileRange(int fd, std::uint64_t offset, std::uint64_t count) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure(n < 0 ? std::string("read: ") + std::strerror(errno) : "unexpected EOF");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Each sendfile step moves what the socket takes at that moment and the
// thread then waits for room, as event-driven servers send files, instead of
// sleeping inside the kernel until a whole step is queued.
void Conn::sendFile(int fd, std::uint64_t offset, std::uint64_t count) {
  flush();
  onWire_ = true;
  off_t off = static_cast<off_t>(offset);
  const int sock = sock_.Get();
  NonBlocking nonBlocking(sock);
  while (count > 0) {
    std::size_t want = count > kSendfileChunk ? kSendfileChunk : static_cast<std::size_t>(count);
    ssize_t n = ::sendfile(sock, fd, &off, want);
    if (n > 0) {
      count -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{sock, POLLOUT, 0};
      const int waitMs = limits_.BodyTimeout.count() > 0 ? static_cast<int>(limits_.BodyTimeout.count()) : -1;
      if (::poll(&p, 1, waitMs) == 0) writeFailed(ETIMEDOUT);
      continue;
    }
    if (n == 0) throw Failure("sendfile: unexpected end of file");
    writeFailed(errno);
  }
}

}  // namespace net::detail
