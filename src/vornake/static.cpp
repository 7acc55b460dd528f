#include "vornake/static.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "net/fileserver.h"
#include "net/sniff.h"
#include "net/url.h"
#include "sys/text.h"

namespace vornake {

namespace {

// True when the Accept-Encoding list names gzip with a weight above 0.
bool acceptsGzip(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view name = sys::TrimBlanks(item.substr(0, semi));
    if (name.size() != 4 ||
        !std::equal(name.begin(), name.end(), "gzip", [](char a, char b) { return (a | 0x20) == b; }))
      continue;
    if (semi == std::string_view::npos) return true;
    const std::string_view param = sys::TrimBlanks(item.substr(semi + 1));
    if (!param.starts_with("q=") && !param.starts_with("Q=")) return true;
    return std::strtod(std::string(param.substr(2)).c_str(), nullptr) > 0;
  }
  return false;
}

// The UI's build leaves "name.gz" beside each script and style sheet; a
// client that takes gzip gets that copy, with the original's type.
bool servePrecompressed(net::ResponseWriter& w, net::Request& r, const std::string& local) {
  const std::size_t dot = local.rfind('.');
  if (dot == std::string::npos || local.find('/', dot) != std::string::npos) return false;
  const std::string type = net::TypeByExtension(local.substr(dot));
  if (type.empty() || !acceptsGzip(r.Header("Accept-Encoding"))) return false;
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open((local + ".gz").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const net::FileContent gz(fd);
  if (gz.IsDir()) return false;
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Encoding", "gzip");
  w.Header().Add("Vary", "Accept-Encoding");
  net::ServeContent(w, r, local.substr(local.rfind('/') + 1), gz.ModTime(), gz);
  return true;
}

// The entry page's URLs are relative to the UI's root (so that it works at
// any mount point). Answering a path some directories below that root, the
// page gets a <base> leading back up, or its scripts and API calls would be
// looked for under the deep path. False when there is no such page to send.
bool serveEntryBelowRoot(net::ResponseWriter& w, const std::string& entryFile, std::size_t depth) {
  constexpr std::size_t kMaxEntryBytes = 1 << 20;
  std::ifstream in(entryFile, std::ios::binary);
  std::string page(kMaxEntryBytes + 1, '\0');
  in.read(page.data(), static_cast<std::streamsize>(page.size()));
  page.resize(static_cast<std::size_t>(in.gcount()));
  const std::size_t head = page.find("<head>");
  if (page.size() > kMaxEntryBytes || head == std::string::npos) return false;
  std::string up;
  for (std::size_t i = 0; i < depth; ++i) up += "../";
  page.insert(head + 6, "<base href=\"" + up + "\">");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(page);
  return true;
}

// A client-side route: the entry page, for the app to show the route.
class EntryHandler : public net::Handler {
 public:
  explicit EntryHandler(const std::string& dir) : dir_(dir), files_(net::FileServer(dir)) {}

  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override {
    const std::string& sent = r.EscapedPath();
    const auto depth = static_cast<std::size_t>(std::count(sent.begin(), sent.end(), '/'));
    if (depth > 1 && serveEntryBelowRoot(w, dir_ + "/index.html", depth - 1)) return;
    net::Request entry = r.WithPath("/");
    files_->ServeHTTP(w, entry);
  }

 private:
  const std::string dir_;
  const std::shared_ptr<net::Handler> files_;
};

class SpaHandler : public net::Handler {
 public:
  explicit SpaHandler(const std::string& dir)
      : dir_(dir), files_(net::FileServer(dir, std::make_shared<EntryHandler>(dir))) {}

  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override {
    if (r.Path().rfind("/api/", 0) == 0) {
      net::NotFound(w, r);
      return;
    }
    // Cleaning a rooted path resolves ".." within the root, so the lookup
    // never leaves the UI directory.
    if (servePrecompressed(w, r, dir_ + net::CleanPath("/" + r.Path()))) return;
    files_->ServeHTTP(w, r);
  }

 private:
  const std::string dir_;
  const std::shared_ptr<net::Handler> files_;
};

}  // namespace

std::shared_ptr<net::Handler> spaHandler(const std::string& dir) {
  return std::make_shared<SpaHandler>(dir);
}

}  // namespace vornake
