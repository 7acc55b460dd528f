// Internal to the server: a blocking socket as the synchronous read stream
// the HTTP parser reads from, with deadlines.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>

#include "net/deadline.h"
#include "net/framing.h"

namespace net::detail {

namespace asio = boost::asio;

// Reads wait at most until the stream's deadline and at most `perRead` for
// each piece; a wait that runs out fails with timed_out. A stream told never
// to wait fails with would_block instead of waiting at all.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  void SetLimits(Clock::time_point deadline, std::chrono::milliseconds perRead) {
    wait_ = true;
    deadline_ = deadline;
    perRead_ = perRead;
  }
  void NeverWait() { wait_ = false; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, 8> iov;
    int count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < 8; ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) iov[static_cast<std::size_t>(count++)] = iovec{b.data(), b.size()};
    }
    ec = {};
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = static_cast<std::size_t>(count);
    while (true) {
      // Try first, wait only when nothing is there: no poll on the fast path.
      ssize_t got = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_) {
          ec = asio::error::would_block;
          return 0;
        }
        if (!waitReadable(fd_, std::min(deadline_, after(perRead_)))) {
          ec = asio::error::timed_out;
          return 0;
        }
        continue;
      }
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  bool wait_ = true;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds perRead_{0};
};

}  // namespace net::detail
