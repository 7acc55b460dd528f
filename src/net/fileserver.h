// Serving files and other content: content types, the conditional and range
// requests' answers, index pages, canonical-URL redirects and the file-server
// handler. Files are streamed in bounded pieces (sendfile through the
// server's writer), never read whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/content.h"
#include "net/date.h"
#include "net/http.h"

namespace net {

// Answers with content: Last-Modified from modtime (unless it is the epoch);
// If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since (304/412)
// and If-Range; "Range" with one range (206 + Content-Range), several ranges
// (206 multipart/byteranges) or none satisfiable (416 with
// "Content-Range: bytes */size"). Content-Type, unless already set, comes
// from name's extension or else from sniffing the first 512 bytes.
//
// With singleRange, a Range that is not exactly one satisfiable range (several
// ranges, a malformed one, any range of empty content) is answered 416
// instead: a client that follows growing content by asking for the bytes
// after the ones it has never gets the whole of it, or a multipart answer.
struct ServeOptions {
  bool singleRange = false;
};
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time modtime, const Content& content,
                  const ServeOptions& options = {});

// Serves one file or directory by its file-system path: 404 when missing, 403
// when not permitted, a directory's index.html or a listing. Requests whose
// URL path holds a ".." segment are refused with 400. Redirects to the
// canonical URL as the file server does ("/index.html" to "./", a directory
// without its slash to the slash form, a file with a slash to the plain form).
void ServeFile(ResponseWriter& w, Request& r, const std::filesystem::path& name);

// A handler serving the tree below root by the cleaned URL path. Every path
// is resolved below root: symbolic links are followed while they stay inside
// it, and one that leads out answers 404 as if it were missing. With
// `whenMissing`, a path that names nothing below root (or leads out) is
// handed to it instead of answered 404: an application's client-side routes
// cost no lookup of their own before the file's.
std::shared_ptr<Handler> FileServer(std::filesystem::path root,
                                    std::shared_ptr<Handler> whenMissing = nullptr);

}  // namespace net
