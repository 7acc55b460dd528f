// The build log as a followable file: validators that change with every
// byte written, and one byte range per request, so a client can poll for the
// bytes after the ones it has and an unchanged log costs a 304.
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "internal/handler/detail.h"
#include "net/fileserver.h"

namespace vornake::handler::detail {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// One range "N-", "N-M" (N <= M) or "-K" of the bytes unit. Several ranges, a
// reversed one, another unit or anything unreadable is not accepted: a client
// that asked for part of a log never gets the whole of a huge one instead.
bool singleByteRange(const net::Request& r) {
  const auto& values = r.HeaderValues("Range");
  if (values.size() != 1) return false;
  std::string_view spec = values.front();
  constexpr std::string_view kUnit = "bytes=";
  if (!spec.starts_with(kUnit)) return false;
  spec.remove_prefix(kUnit.size());
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
  if (first.empty()) return allDigits(last);
  if (!allDigits(first)) return false;
  if (last.empty()) return true;
  return allDigits(last) && std::stoull(std::string(first)) <= std::stoull(std::string(last));
}

// Strong: a log only grows, so its inode, size and modification time name
// its bytes.
std::string logETag(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  char tag[80];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx.%lx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
  return tag;
}

}  // namespace

void serveLog(net::ResponseWriter& w, net::Request& r, const net::FileContent& log) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  // Caches must ask again: the same URL names more bytes a second later.
  h.Set("Cache-Control", "no-cache");
  if (const std::string tag = logETag(log.Fd()); !tag.empty()) h.Set("ETag", tag);
  // An empty log has no byte to satisfy any range with.
  if (r.Header().Has("Range") && (log.Size() == 0 || !singleByteRange(r))) {
    h.Set("Content-Range", "bytes */" + std::to_string(log.Size()));
    net::Error(w, "invalid range", 416);
    return;
  }
  net::ServeContent(w, r, "log.txt", log.ModTime(), log);
}

}  // namespace vornake::handler::detail
