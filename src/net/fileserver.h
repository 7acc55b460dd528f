// Static files: content types, conditional requests, byte ranges, directory
// index pages and listings. Files are streamed in bounded pieces (sendfile
// through the server's writer), never read whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  bool IsDir() const;
  bool IsRegular() const;

 private:
  void stat();

  int fd_;
  std::uint64_t size_ = 0;
  Time modTime_{};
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

// Answers with content: Last-Modified from modtime (unless it is the epoch);
// If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since (304/412)
// and If-Range; "Range" with one range (206 + Content-Range), several ranges
// (206 multipart/byteranges) or none satisfiable (416 with
// "Content-Range: bytes */size"). Content-Type, unless already set, comes
// from name's extension or else from sniffing the first 512 bytes.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time modtime, const Content& content);

// Serves one file or directory by its file-system path: 404 when missing, 403
// when not permitted, a directory's index.html or a listing. Requests whose
// URL path holds a ".." segment are refused with 400. Redirects to the
// canonical URL as the file server does ("/index.html" to "./", a directory
// without its slash to the slash form, a file with a slash to the plain form).
void ServeFile(ResponseWriter& w, Request& r, const std::filesystem::path& name);

// A handler serving the tree below root by the cleaned URL path. Every path
// is resolved below root: symbolic links are followed while they stay inside
// it, and one that leads out answers 404 as if it were missing.
std::shared_ptr<Handler> FileServer(std::filesystem::path root);

// Content type of a file extension such as ".html" (case-insensitive);
// "" when unknown.
std::string TypeByExtension(std::string_view ext);

}  // namespace net
