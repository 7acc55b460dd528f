// What the file server serves: random access to bytes, from an open file or
// from memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "net/date.h"
#include "net/http.h"

namespace net {

// Random access to the bytes being served.
class Content {
 public:
  virtual ~Content() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads up to n bytes at offset; fewer only at the end. Throws on failure.
  virtual std::size_t ReadAt(char* buf, std::size_t n, std::uint64_t offset) const = 0;
  // Writes count bytes from offset to w (files use w.WriteFile).
  virtual void CopyTo(ResponseWriter& w, std::uint64_t offset, std::uint64_t count) const;
};

// An open file (owns its descriptor). Size, ModTime and IsDir describe the
// file as it was when it was opened.
class FileContent : public Content {
 public:
  // Opens path read-only; throws std::system_error (its code says why).
  explicit FileContent(const std::filesystem::path& path);
  explicit FileContent(int fd);  // takes ownership
  ~FileContent() override;
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;
  std::uint64_t Size() const override;
  std::size_t ReadAt(char* buf, std::size_t n, std::uint64_t offset) const override;
  void CopyTo(ResponseWriter& w, std::uint64_t offset, std::uint64_t count) const override;
  int Fd() const { return fd_; }
  Time ModTime() const;
  // The file's inode number, from the same look as Size and ModTime.
  std::uint64_t Inode() const { return inode_; }
  bool IsDir() const;
  bool IsRegular() const;

 private:
  void stat();

  int fd_;
  std::uint64_t size_ = 0;
  Time modTime_{};
  std::uint64_t inode_ = 0;
  bool isDir_ = false;
  bool isRegular_ = false;
};

// Bytes in memory.
class StringContent : public Content {
 public:
  explicit StringContent(std::string data) : data_(std::move(data)) {}
  std::uint64_t Size() const override { return data_.size(); }
  std::size_t ReadAt(char* buf, std::size_t n, std::uint64_t offset) const override;

 private:
  std::string data_;
};

}  // namespace net
