// The build log as a followable file: validators that change with every
// byte written, and one byte range per request, so a client can poll for the
// bytes after the ones it has and an unchanged log costs a 304.
#include <chrono>
#include <cstdio>
#include <string>

#include "internal/handler/detail.h"
#include "internal/handler/outputs.h"
#include "net/fileserver.h"

namespace vornake::handler::detail {

namespace {

// Strong: a log only grows, so its inode, size and modification time name
// its bytes. They come from the one look taken when the log was opened,
// which also measures the body sent: the tag names exactly those bytes.
std::string logETag(const net::FileContent& log) {
  const auto mtime = std::chrono::duration_cast<std::chrono::nanoseconds>(log.ModTime().time_since_epoch());
  char tag[80];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx.%lx\"", static_cast<unsigned long long>(log.Inode()),
                static_cast<unsigned long long>(log.Size()),
                static_cast<unsigned long long>(mtime.count() / 1'000'000'000),
                static_cast<long>(mtime.count() % 1'000'000'000));
  return tag;
}

}  // namespace

void serveLog(net::ResponseWriter& w, net::Request& r, const net::FileContent& log) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  // Caches must ask again: the same URL names more bytes a second later.
  h.Set("Cache-Control", "no-cache");
  h.Set("ETag", logETag(log));
  net::ServeContent(w, r, "log.txt", log.ModTime(), log, {.singleRange = true});
}

}  // namespace vornake::handler::detail
