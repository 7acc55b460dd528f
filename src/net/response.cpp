// Framing responses: the status line, the headers and the body, with an
// exact Content-Length, chunked, or ended by closing under HTTP/1.0, of a
// handler's answer and of the connection's own error replies, put on the
// socket in gathered writes.
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "net/connwriter.h"
#include "net/date.h"
#include "net/sniff.h"
#include "net/socket.h"
#include "sys/text.h"

namespace net::detail {
namespace {

// Answers up to this size are sent with an exact Content-Length; a larger
// answer without one goes chunked.
constexpr std::size_t kBufferBeforeCommit = 4096;
// Files up to this size are read into the output buffer rather than sent
// with sendfile.
constexpr std::uint64_t kSmallFile = 8 * 1024;

// True when a comma-separated header value lists the token.
bool hasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& v : values) {
    std::size_t start = 0;
    while (start <= v.size()) {
      std::size_t comma = v.find(',', start);
      std::string_view item = std::string_view(v).substr(start, comma - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (sys::EqualFold(item, token)) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

// The Date header's text, formatted once per second per thread.
std::string currentDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cachedText;
  auto now = std::chrono::system_clock::now();
  std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cachedSecond) {
    cachedSecond = second;
    cachedText = FormatHTTPDate(now);
  }
  return cachedText;
}

}  // namespace

void ConnWriter::Write(std::string_view bytes) {
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowedForStatus(status_) || bytes.empty()) return;
  checkLength(bytes.size());
  written_ += bytes.size();
  if (!committed_) {
    if (pending_.size() + bytes.size() <= kBufferBeforeCommit) {
      pending_.append(bytes);
      return;
    }
    commit(false);
  }
  sendBody(bytes);
}

void ConnWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t count) {
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowedForStatus(status_) || count == 0) return;
  checkLength(count);
  written_ += count;
  if (!committed_) commit(false);
  if (isHead_) return;
  if (count <= kSmallFile) {
    // Header and a small file leave in one write instead of a write and a
    // sendfile.
    sendBody(ReadFileRange(fd, offset, count));
    return;
  }
  if (chunked_) conn_.send(hexSize(count) + "\r\n");
  conn_.sendFile(fd, offset, count);
  if (chunked_) conn_.send("\r\n");
}

void ConnWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (!committed_) commit(false);
  conn_.flush();
}

void ConnWriter::commit(bool handlerDone) {
  committed_ = true;
  conn_.responseStarted_ = true;
  const bool bodyAllowed = bodyAllowedForStatus(status_);
  if (bodyAllowed && !header_.Has("Content-Type") && !pending_.empty()) {
    header_.Set("Content-Type", DetectContentType(pending_));
  }
  if (!bodyAllowed || (status_ >= 100 && status_ < 200) || status_ == 204) {
    if (status_ != 304) header_.Del("Content-Length");
    header_.Del("Transfer-Encoding");
  }
  const bool hasLength = header_.Has("Content-Length");
  if (handlerDone && bodyAllowed && !hasLength && (!isHead_ || !pending_.empty())) {
    header_.Set("Content-Length", std::to_string(pending_.size()));
    declared_ = static_cast<std::int64_t>(pending_.size());
  } else if (bodyAllowed && !hasLength && !isHead_) {
    if (http10_) {
      closeAfter_ = true;  // the end of the body is the end of the connection
    } else {
      chunked_ = true;
      header_.Set("Transfer-Encoding", "chunked");
    }
  }
  if (hasToken(header_.Values("Connection"), "close")) closeAfter_ = true;
  if (!keepAlive_) closeAfter_ = true;
  if (!header_.Has("Date")) header_.Set("Date", currentDate());
  header_.Del("Connection");
  if (closeAfter_) {
    header_.Set("Connection", "close");
  } else if (http10_) {
    header_.Set("Connection", "keep-alive");
  }

  std::string head;
  head.reserve(512);
  head += "HTTP/1.1 ";
  head += std::to_string(status_);
  head += ' ';
  if (const std::string_view text = StatusText(status_); !text.empty()) {
    head += text;
  } else {
    head += "status code ";
    head += std::to_string(status_);
  }
  head += "\r\n";
  for (const auto& [name, values] : header_) {
    for (const auto& v : values) {
      head += name;
      head += ": ";
      const std::size_t at = head.size();
      head += v;
      sys::ScrubHeaderValue(head.data() + at, v.size());
      head += "\r\n";
    }
  }
  head += "\r\n";
  conn_.send(head);
  std::string pending = std::move(pending_);
  pending_.clear();
  sendBody(pending);
}

void Conn::replyAndClose(int status, std::string_view reason) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  std::string body = (reason.empty() ? text : text + ": " + std::string(reason)) + "\n";
  std::string msg = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  try {
    writeAll(msg);
  } catch (const Failure&) {
    // The client is gone already.
  }
}

void Conn::writeFailed(int err) {
  broken_ = true;
  throw Failure("write tcp " + local_ + "->" + remote_ + ": write: " + ErrnoText(err));
}

void Conn::writeAll(std::string_view a, std::string_view b) {
  if (broken_) throw Failure("write tcp " + local_ + "->" + remote_ + ": use of closed connection");
  std::array<iovec, 2> iov{iovec{const_cast<char*>(a.data()), a.size()},
                           iovec{const_cast<char*>(b.data()), b.size()}};
  std::size_t first = 0;
  while (first < iov.size()) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = iov.size() - first;
    ssize_t n = ::sendmsg(sock_.Get(), &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The send timeout ran out without a byte taken: the client stalled.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) writeFailed(ETIMEDOUT);
    if (n < 0) writeFailed(errno);
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
}

}  // namespace net::detail
