/*
 * Implements the byte sources a response is served from: a file read through its open descriptor,
 * and bytes held in memory. Each source answers Size and ReadAt; the generic CopyTo reads in 64
 * KiB pieces and passes each to the writer's Write, while a file hands its descriptor to WriteFile
 * instead. A file's size, inode, modification time and kind are taken once by fstat when it is
 * opened, so later changes to the file do not show in them.
 */
#include "net/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace net {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyChunk = 64 * 1024;

}  // namespace

void Content::CopyTo(ResponseWriter& w, std::uint64_t offset, std::uint64_t count) const {
  std::string buf(kCopyChunk, '\0');
  while (count > 0) {
    std::size_t want = count < buf.size() ? static_cast<std::size_t>(count) : buf.size();
    std::size_t n = ReadAt(buf.data(), want, offset);
    // ReadAt returns 0 only at the end, so reaching it with count left means the content is
    // shorter than the range asked for.
    if (n == 0) throw Failure("unexpected EOF");
    w.Write(std::string_view(buf.data(), n));
    offset += n;
    count -= n;
  }
}

FileContent::FileContent(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  stat();
}

FileContent::FileContent(int fd) : fd_(fd) {
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "invalid file descriptor");
  stat();
}

FileContent::~FileContent() {
  if (fd_ >= 0) ::close(fd_);
}

void FileContent::stat() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(err, std::generic_category(), "stat");
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  inode_ = static_cast<std::uint64_t>(st.st_ino);
  modTime_ = Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                             std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  isDir_ = S_ISDIR(st.st_mode);
  isRegular_ = S_ISREG(st.st_mode);
}

std::uint64_t FileContent::Size() const {
  return size_;
}
Time FileContent::ModTime() const {
  return modTime_;
}
bool FileContent::IsDir() const {
  return isDir_;
}
bool FileContent::IsRegular() const {
  return isRegular_;
}

std::size_t FileContent::ReadAt(char* buf, std::size_t n, std::uint64_t offset) const {
  std::size_t total = 0;
  while (total < n) {
    // pread may return fewer bytes than asked; the loop keeps reading at the advanced offset until
    // n is reached or end of file gives 0.
    ssize_t got = ::pread(fd_, buf + total, n - total, static_cast<off_t>(offset + total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

void FileContent::CopyTo(ResponseWriter& w, std::uint64_t offset, std::uint64_t count) const {
  w.WriteFile(fd_, offset, count);
}

std::size_t StringContent::ReadAt(char* buf, std::size_t n, std::uint64_t offset) const {
  if (offset >= data_.size()) return 0;
  std::size_t len = std::min<std::size_t>(n, data_.size() - static_cast<std::size_t>(offset));
  std::copy_n(data_.data() + offset, len, buf);
  return len;
}

}  // namespace net
