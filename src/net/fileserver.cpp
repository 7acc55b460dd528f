#include "net/fileserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>

#include "net/range.h"
#include "net/sniff.h"
#include "net/url.h"
#include "sys/confine.h"
#include "sys/fd.h"
#include "sys/text.h"

namespace net {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSniffLen = 512;
constexpr std::size_t kCopyChunk = 64 * 1024;

enum class Cond { none, yes, no };

bool isZeroTime(Time t) {
  return t == Time{};
}

Time seconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

std::string_view skipSpace(std::string_view s) {
  std::size_t i = s.find_first_not_of(" \t");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// Scans one entity tag at the start of s: the tag and the rest, or nullopt.
std::optional<std::pair<std::string, std::string_view>> scanETag(std::string_view s) {
  s = skipSpace(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() < start + 2 || s[start] != '"') return std::nullopt;
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return std::make_pair(std::string(s.substr(0, i + 1)), s.substr(i + 1));
    if (c != 0x21 && (c < 0x23 || c == 0x7f)) return std::nullopt;
  }
  return std::nullopt;
}

bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}
bool weakMatch(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  return strip(a) == strip(b);
}

// Walks a list of entity tags; `match` decides one tag.
// Walks a list of entity tags ("*" matches any); `match` decides one tag.
template <class F>
Cond checkETagList(std::string_view rest, F match) {
  while (true) {
    rest = skipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() == ',') {
      rest.remove_prefix(1);
      continue;
    }
    if (rest.front() == '*') return Cond::yes;
    auto tag = scanETag(rest);
    if (!tag) break;
    if (match(tag->first)) return Cond::yes;
    rest = tag->second;
  }
  return Cond::no;
}

Cond checkIfMatch(ResponseWriter& w, Request& r) {
  std::string im = r.Header("If-Match");
  if (im.empty()) return Cond::none;
  std::string etag = w.Header().Get("Etag");
  return checkETagList(im, [&](std::string_view t) { return strongMatch(t, etag); });
}

Cond checkIfNoneMatch(ResponseWriter& w, Request& r) {
  std::string inm = r.Header("If-None-Match");
  if (inm.empty()) return Cond::none;
  std::string etag = w.Header().Get("Etag");
  Cond c = checkETagList(inm, [&](std::string_view t) { return weakMatch(t, etag); });
  // A listed tag that matches makes the condition false.
  return c == Cond::yes ? Cond::no : Cond::yes;
}

Cond checkIfUnmodifiedSince(Request& r, Time modtime) {
  std::string ius = r.Header("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(modtime)) return Cond::none;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::none;
  return seconds(modtime) <= *t ? Cond::yes : Cond::no;
}

Cond checkIfModifiedSince(Request& r, Time modtime) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return Cond::none;
  std::string ims = r.Header("If-Modified-Since");
  if (ims.empty() || isZeroTime(modtime)) return Cond::none;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::none;
  return seconds(modtime) <= *t ? Cond::no : Cond::yes;
}

Cond checkIfRange(ResponseWriter& w, Request& r, Time modtime) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return Cond::none;
  std::string ir = r.Header("If-Range");
  if (ir.empty()) return Cond::none;
  if (auto tag = scanETag(ir); tag && sys::TrimBlanks(tag->second).empty()) {
    return strongMatch(tag->first, w.Header().Get("Etag")) ? Cond::yes : Cond::no;
  }
  if (isZeroTime(modtime)) return Cond::no;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::no;
  return seconds(modtime) == *t ? Cond::yes : Cond::no;
}

void writeNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

void setLastModified(ResponseWriter& w, Time modtime) {
  if (!isZeroTime(modtime)) w.Header().Set("Last-Modified", FormatHTTPDate(modtime));
}

// Evaluates the conditional headers; true when the answer is already written.
// rangeHeader is the Range header to honour ("" to send everything).
bool checkPreconditions(ResponseWriter& w, Request& r, Time modtime, std::string& rangeHeader) {
  Cond c = checkIfMatch(w, r);
  if (c == Cond::none) c = checkIfUnmodifiedSince(r, modtime);
  if (c == Cond::no) {
    w.WriteHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::no:
      if (r.Method() == "GET" || r.Method() == "HEAD") {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::none:
      if (checkIfModifiedSince(r, modtime) == Cond::no) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::yes:
      break;
  }
  rangeHeader = r.Header("Range");
  if (!rangeHeader.empty() && checkIfRange(w, r, modtime) == Cond::no) rangeHeader.clear();
  return false;
}

std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 60; ++i) b.push_back(kHex[rd() & 15]);
  return b;
}

std::string partHeader(const std::string& boundary, bool first, const ByteRange& r, const std::string& ctype,
                       std::uint64_t size) {
  std::string h = first ? "" : "\r\n";
  h += "--" + boundary + "\r\nContent-Range: " + r.ContentRange(size) + "\r\nContent-Type: " + ctype +
       "\r\n\r\n";
  return h;
}

std::string closingDelimiter(const std::string& boundary) {
  return "\r\n--" + boundary + "--\r\n";
}

void errorForErrno(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) {
    Error(w, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    Error(w, "403 Forbidden", 403);
  } else {
    Error(w, "500 Internal Server Error", 500);
  }
}

// Redirects relative to the request's path, keeping the query.
void localRedirect(ResponseWriter& w, Request& r, std::string target) {
  target = SameHostTarget(target);
  if (!r.RawQuery().empty()) target += "?" + r.RawQuery();
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

std::string baseName(std::string_view urlPath) {
  while (urlPath.size() > 1 && urlPath.back() == '/') urlPath.remove_suffix(1);
  if (urlPath == "/") return "/";
  std::size_t slash = urlPath.rfind('/');
  return std::string(slash == std::string_view::npos ? urlPath : urlPath.substr(slash + 1));
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Lists the directory open as dirFd. Entries are not followed: a link is
// listed by its own name, without the slash of a directory.
void dirList(ResponseWriter& w, int dirFd) {
  std::vector<std::string> names;
  const int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  std::unique_ptr<DIR, DirCloser> dir(own < 0 ? nullptr : ::fdopendir(own));
  if (!dir) {
    if (own >= 0) ::close(own);
    Error(w, "Error reading directory", 500);
    return;
  }
  ::rewinddir(dir.get());
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) name += "/";
    names.push_back(std::move(name));
  }
  if (errno != 0) {
    Error(w, "Error reading directory", 500);
    return;
  }
  std::sort(names.begin(), names.end());
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    std::string href = EscapePath(name);
    // A name like "a:b" would read as a scheme.
    if (href.find(':') != std::string::npos) href = "./" + href;
    page += "<a href=\"" + sys::HtmlEscape(href) + "\">" + sys::HtmlEscape(name) + "</a>\n";
  }
  page += "</pre>\n";
  w.Write(page);
}

// Opens a served file by its path relative to what is served; throws
// std::system_error (its code says why).
using Opener = std::function<std::unique_ptr<FileContent>(const std::string& rel)>;

// Opens rel below the directory open as dirFd, following links only while
// they stay inside it. Throws std::system_error: a path that leads out is
// reported as missing.
std::unique_ptr<FileContent> openBelow(int dirFd, const std::string& rel) {
  auto opened = sys::OpenBeneath(dirFd, rel, O_RDONLY | O_NONBLOCK);
  if (opened.error == EXDEV || opened.error == ELOOP) opened.error = ENOENT;
  if (opened.error) throw std::system_error(opened.error, std::generic_category(), "open " + rel);
  return std::make_unique<FileContent>(opened.fd.Release());
}

// The root directory of a file server, held open for a second at a time, so
// that a request opens its file below the held descriptor instead of opening
// the root first. A root replaced on disk (a new UI moved into place) is
// served within that second, at once when the old one was removed.
class HeldRoot {
 public:
  explicit HeldRoot(fs::path root) : root_(std::move(root)) {}

  std::unique_ptr<FileContent> Open(const std::string& rel) {
    const auto now = std::chrono::steady_clock::now();
    auto dir = held(now);
    try {
      return openBelow(dir->Get(), rel);
    } catch (const std::system_error& e) {
      if (e.code().value() != ENOENT) throw;
    }
    // Missing below the held root: perhaps the root was replaced.
    return openBelow(reopen(now)->Get(), rel);
  }

 private:
  std::shared_ptr<const sys::Fd> held(std::chrono::steady_clock::time_point now) {
    {
      const std::lock_guard lock(mu_);
      if (dir_ && now - opened_ < kHold) return dir_;
    }
    return reopen(now);
  }

  // Throws std::system_error when the root cannot be opened.
  std::shared_ptr<const sys::Fd> reopen(std::chrono::steady_clock::time_point now) {
    auto dir = std::make_shared<const sys::Fd>(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir->Valid()) throw std::system_error(errno, std::generic_category(), "open " + root_.string());
    const std::lock_guard lock(mu_);
    dir_ = dir;
    opened_ = now;
    return dir;
  }

  static constexpr auto kHold = std::chrono::seconds(1);
  const fs::path root_;
  std::mutex mu_;
  std::shared_ptr<const sys::Fd> dir_;
  std::chrono::steady_clock::time_point opened_;
};

bool containsDotDot(std::string_view v) {
  if (v.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= v.size()) {
    std::size_t end = v.find_first_of("/\\", start);
    if (v.substr(start, end - start) == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// Serves rel as `open` opens it.
void serveFile(ResponseWriter& w, Request& r, const Opener& open, const std::string& rel, bool redirect) {
  const std::string& url = r.Path();
  if (url.ends_with("/index.html")) {
    localRedirect(w, r, "./");
    return;
  }
  std::unique_ptr<FileContent> file;
  try {
    file = open(rel);
  } catch (const std::system_error& e) {
    errorForErrno(w, e.code().value());
    return;
  }
  bool isDir = file->IsDir();
  if (redirect && !url.empty()) {
    if (isDir && url.back() != '/') {
      localRedirect(w, r, baseName(url) + "/");
      return;
    }
    if (!isDir && url.back() == '/') {
      std::string base = baseName(url);
      localRedirect(w, r, "../" + (base == "/" || base == "." ? std::string() : base));
      return;
    }
  }
  std::string served = rel;
  if (isDir) {
    if (url.empty() || url.back() != '/') {
      localRedirect(w, r, baseName(url) + "/");
      return;
    }
    try {
      const std::string indexPath = rel.empty() ? "index.html" : (fs::path(rel) / "index.html").string();
      auto index = open(indexPath);
      if (!index->IsDir()) {
        file = std::move(index);
        served = indexPath;
        isDir = false;
      }
    } catch (const std::system_error&) {
      // No readable index page: list the directory.
    }
  }
  if (isDir) {
    Time modtime = file->ModTime();
    if (checkIfModifiedSince(r, modtime) == Cond::no) {
      writeNotModified(w);
      return;
    }
    setLastModified(w, modtime);
    dirList(w, file->Fd());
    return;
  }
  ServeContent(w, r, fs::path(served).filename().string(), file->ModTime(), *file);
}

class FileHandler : public Handler {
 public:
  explicit FileHandler(fs::path root) : root_(std::move(root)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    std::string upath = r.Path();
    if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
    std::string clean = CleanPath(upath);
    if (clean.find('\0') != std::string::npos) {
      Error(w, "404 page not found", 404);
      return;
    }
    // The cleaned path is rooted and free of "..", and links are resolved
    // below root: nothing outside it is served.
    serveFile(
        w, r, [this](const std::string& rel) { return root_.Open(rel); }, clean.substr(1), true);
  }

 private:
  HeldRoot root_;
};

}  // namespace

void Content::CopyTo(ResponseWriter& w, std::uint64_t offset, std::uint64_t count) const {
  std::string buf(kCopyChunk, '\0');
  while (count > 0) {
    std::size_t want = count < buf.size() ? static_cast<std::size_t>(count) : buf.size();
    std::size_t n = ReadAt(buf.data(), want, offset);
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

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time modtime,
                  const Content& content) {
  setLastModified(w, modtime);
  std::string rangeHeader;
  if (checkPreconditions(w, r, modtime, rangeHeader)) return;

  std::string ctype;
  if (!w.Header().Has("Content-Type")) {
    std::size_t dot = name.rfind('.');
    std::size_t slash = name.rfind('/');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
      ctype = TypeByExtension(name.substr(dot));
    }
    if (ctype.empty()) {
      std::array<char, kSniffLen> head;
      std::size_t n = 0;
      try {
        n = content.ReadAt(head.data(), head.size(), 0);
      } catch (const std::exception& e) {
        Error(w, e.what(), 500);
        return;
      }
      ctype = DetectContentType(std::string_view(head.data(), n));
    }
    w.Header().Set("Content-Type", ctype);
  } else {
    ctype = w.Header().Get("Content-Type");
  }

  const std::uint64_t size = content.Size();
  RangeRequest asked = ParseRange(rangeHeader, size);
  if (!asked.error.empty()) {
    // Some clients send a Range with every request; an empty file is simply
    // sent whole.
    if (!(asked.noOverlap && size == 0)) {
      if (asked.noOverlap) w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      Error(w, asked.error, 416);
      return;
    }
  }
  const std::vector<ByteRange>& ranges = asked.ranges;

  int code = 200;
  std::uint64_t sendSize = size;
  std::string boundary;
  if (ranges.size() == 1) {
    code = 206;
    sendSize = ranges[0].length;
    w.Header().Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    boundary = randomBoundary();
    sendSize = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      sendSize += partHeader(boundary, i == 0, ranges[i], ctype, size).size() + ranges[i].length;
    }
    sendSize += closingDelimiter(boundary).size();
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  if (r.Method() == "HEAD") return;
  if (ranges.empty()) {
    content.CopyTo(w, 0, size);
  } else if (ranges.size() == 1) {
    content.CopyTo(w, ranges[0].start, ranges[0].length);
  } else {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      w.Write(partHeader(boundary, i == 0, ranges[i], ctype, size));
      content.CopyTo(w, ranges[i].start, ranges[i].length);
    }
    w.Write(closingDelimiter(boundary));
  }
}

void ServeFile(ResponseWriter& w, Request& r, const fs::path& name) {
  if (containsDotDot(r.Path())) {
    Error(w, "invalid URL path", 400);
    return;
  }
  serveFile(
      w, r, [](const std::string& path) { return std::make_unique<FileContent>(fs::path(path)); },
      name.string(), false);
}

std::shared_ptr<Handler> FileServer(fs::path root) {
  return std::make_shared<FileHandler>(std::move(root));
}

}  // namespace net
