/*
 * Serves files and content over HTTP. FileHandler and ServeFile both go through serveFile, which
 * opens the target with a supplied opener, applies the canonical-URL redirects, swaps a directory
 * for its index.html when that opens as a file, and otherwise lists the directory. Files end in
 * ServeContent, which sets Last-Modified, answers the preconditions, picks the Content-Type,
 * resolves Range into a whole, single-range or multipart answer, and copies the bytes for every
 * method but HEAD.
 */
#include "net/fileserver.h"

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "net/byteranges.h"
#include "net/conditional.h"
#include "net/dirlist.h"
#include "net/heldroot.h"
#include "net/range.h"
#include "net/sniff.h"
#include "net/url.h"

namespace net {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSniffLen = 512;

void errorForErrno(ResponseWriter& w, int err) {
  // Missing or unreachable paths answer 404, refused access 403, and any other error 500.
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

// Trailing slashes are dropped before the last segment is taken: "/a/b/" gives "b", and "/" or
// "//" gives "/".
std::string baseName(std::string_view urlPath) {
  while (urlPath.size() > 1 && urlPath.back() == '/') urlPath.remove_suffix(1);
  if (urlPath == "/") return "/";
  std::size_t slash = urlPath.rfind('/');
  return std::string(slash == std::string_view::npos ? urlPath : urlPath.substr(slash + 1));
}

// Opens a served file by its path relative to what is served; throws
// std::system_error (its code says why).
using Opener = std::function<std::unique_ptr<FileContent>(const std::string& rel)>;

// True only when a segment between '/' or '\' separators is exactly "..": "/a/../b" is caught,
// "/a..b" is not.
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

// Serves rel as `open` opens it; a rel that does not exist goes to
// whenMissing when there is one.
void serveFile(ResponseWriter& w, Request& r, const Opener& open, const std::string& rel, bool redirect,
               Handler* whenMissing = nullptr) {
  const std::string& url = r.Path();
  if (url.ends_with("/index.html")) {
    localRedirect(w, r, "./");
    return;
  }
  std::unique_ptr<FileContent> file;
  try {
    file = open(rel);
  } catch (const std::system_error& e) {
    // Only ENOENT goes to whenMissing; every other open error is answered through errorForErrno.
    if (whenMissing && e.code().value() == ENOENT) {
      whenMissing->ServeHTTP(w, r);
    } else {
      errorForErrno(w, e.code().value());
    }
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
      // A file asked for with a trailing slash is sent up one level to its own name: "/a/f.txt/"
      // redirects to "../f.txt".
      localRedirect(w, r, "../" + (base == "/" || base == "." ? std::string() : base));
      return;
    }
  }
  std::string served = rel;
  if (isDir) {
    // A directory is listed only under a slash-ended URL, even when the caller asked for no
    // redirects.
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
    const Time modtime = file->ModTime();
    // The listing may be answered as not modified from the directory's modification time before
    // any of it is built.
    if (AnsweredNotModifiedSince(w, r, modtime)) return;
    SetLastModified(w, modtime);
    WriteDirList(w, file->Fd());
    return;
  }
  // The type is guessed from the name actually served, so a directory's index page is typed by
  // index.html's extension.
  ServeContent(w, r, fs::path(served).filename().string(), file->ModTime(), *file);
}

class FileHandler : public Handler {
 public:
  FileHandler(fs::path root, std::shared_ptr<Handler> whenMissing)
      : root_(std::move(root)), whenMissing_(std::move(whenMissing)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    std::string upath = r.Path();
    // A leading slash is added so CleanPath works on a rooted path; its first character is then
    // cut off, leaving "" for the root.
    if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
    std::string clean = CleanPath(upath);
    if (clean.find('\0') != std::string::npos) {
      Error(w, "404 page not found", 404);
      return;
    }
    // The cleaned path is rooted and free of "..", and links are resolved
    // below root: nothing outside it is served.
    serveFile(
        w, r, [this](const std::string& rel) { return root_.Open(rel); }, clean.substr(1), true,
        whenMissing_.get());
  }

 private:
  HeldRoot root_;
  const std::shared_ptr<Handler> whenMissing_;
};

}  // namespace

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time modtime, const Content& content,
                  const ServeOptions& options) {
  SetLastModified(w, modtime);
  std::string rangeHeader;
  // A true result means the preconditions already answered the request; rangeHeader is filled by
  // the call and is what the Range handling below parses.
  if (CheckPreconditions(w, r, modtime, rangeHeader)) return;

  std::string ctype;
  if (!w.Header().Has("Content-Type")) {
    std::size_t dot = name.rfind('.');
    std::size_t slash = name.rfind('/');
    // An extension counts only after the last slash: "a.d/file" gets no type from its name and is
    // sniffed instead.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
      ctype = TypeByExtension(name.substr(dot));
    }
    if (ctype.empty()) {
      std::array<char, kSniffLen> head;
      std::size_t n = 0;
      try {
        // Up to 512 bytes from the start are read; a shorter content is sniffed on what it has.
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
  // In singleRange mode a well-formed Range still fails when it names several ranges or arrives in
  // more than one Range header.
  if (options.singleRange && !rangeHeader.empty() && asked.error.empty() &&
      (asked.ranges.size() != 1 || r.HeaderValues("Range").size() != 1)) {
    asked.error = "invalid range";
  }
  if (!asked.error.empty() && options.singleRange) {
    w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    Error(w, asked.error, 416);
    return;
  }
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
  std::optional<MultipartRanges> parts;
  if (ranges.size() == 1) {
    code = 206;
    sendSize = ranges[0].length;
    w.Header().Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    // MultipartRanges works out the multipart body's length and its own Content-Type up front, so
    // Content-Length is known before writing.
    parts.emplace(ranges, ctype, size);
    sendSize = parts->Length();
    w.Header().Set("Content-Type", parts->ContentType());
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  // HEAD still gets the full headers, including the Content-Length of the body it would have
  // received.
  if (r.Method() == "HEAD") return;
  if (ranges.empty()) {
    content.CopyTo(w, 0, size);
  } else if (ranges.size() == 1) {
    content.CopyTo(w, ranges[0].start, ranges[0].length);
  } else {
    parts->Write(w, content);
  }
}

void ServeFile(ResponseWriter& w, Request& r, const fs::path& name) {
  // The check is on the request's URL path, not on name, which is opened as given.
  if (containsDotDot(r.Path())) {
    Error(w, "invalid URL path", 400);
    return;
  }
  serveFile(
      w, r, [](const std::string& path) { return std::make_unique<FileContent>(fs::path(path)); },
      name.string(), false);
}

std::shared_ptr<Handler> FileServer(fs::path root, std::shared_ptr<Handler> whenMissing) {
  return std::make_shared<FileHandler>(std::move(root), std::move(whenMissing));
}

}  // namespace net
