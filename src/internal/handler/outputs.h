// A task's outputs as the endpoints serve them: its log, the list and sums
// of its artifact files, one file's download and the archive of all.
// Internal to the handler unit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/handler/detail.h"
#include "net/content.h"
#include "net/http.h"
#include "sqon/record.h"

namespace vornake::handler::detail {

// Every non-directory entry below the directory open as dirFd, depth first,
// each directory's entries in ascending byte order, symbolic links listed as
// links and never followed: {"path", "size", "modified"}. A walk error ends
// the walk; what was listed stands.
sqon::Records walkArtifacts(int dirFd);

// The SHA-256 sums computed when the task's artifacts (`stored`) were
// collected, path -> hex; empty for artifacts collected before sums were.
std::map<std::string, std::string> artifactSums(const std::string& stored);

// Answers with a build log: ETag and Last-Modified (304 when unchanged) and
// at most one byte range ("N-", "N-M", "-K"); any other Range is answered
// 416 with "bytes */SIZE", as is a start at or past the end.
void serveLog(net::ResponseWriter& w, net::Request& r, const net::FileContent& log);

// The download and the archive of task id's artifacts, answered as their
// endpoints answer (refusals as replies).
Result serveArtifact(std::int64_t id, const std::string& path, net::ResponseWriter& w, net::Request& r);
Result serveArchive(std::int64_t id, net::ResponseWriter& w);
// "attachment; filename=..." naming a download: the name in ASCII, and
// exactly as UTF-8 in filename* (RFC 6266, RFC 5987).
std::string attachmentDisposition(std::string_view fileName);

}  // namespace vornake::handler::detail
