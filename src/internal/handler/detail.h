// The pieces the endpoints share: the environment, the name and path checks,
// the task's reply form and the artifact walk. Internal to the handler unit
// (and its tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/pager.h"
#include "internal/handler/handler.h"
#include "net/fileserver.h"
#include "net/http.h"
#include "sqon/record.h"
#include "zub/param/param.h"

namespace vornake::handler::detail {

// The environment Setup wrote.
Env& env();

// The directory of repository `name` below the repository root, and whether
// it is a repository. A name that is empty, ".", ".." or holds a "/" names
// no repository (and nothing is looked at).
std::pair<std::string, bool> repoPath(std::string_view name);

// A branch text may reach git as a revision: not empty, not beginning with
// "/" or "-", and without ".." anywhere.
bool safeBranch(std::string_view name);

void registerRepoAPIs();
// The task endpoints, with the log and artifact endpoints in their place.
void registerBuildAPIs();
void registerLogAPI();
void registerArtifactAPIs();

// The task number of every "{id}" path: int64, greater than 0.
zub::param::Typed<zub::param::Int64>::Ptr idParam();

// The task row of `id` ("SELECT * FROM builds"), none when there is no such task.
std::optional<sqon::Record> buildRecord(std::int64_t id);

// The reply form of a task row: id as an integer, the texts, and whether a
// log and artifacts exist (the stored paths never leave the service).
sqon::Record toRecord(const sqon::Record& row);

// The ten header columns of the task list, in order.
sqon::Records buildListHead();

// The column a sort key orders by (the key itself when unknown), descending
// when desc is present and true.
common::Order sortFunc(const std::string& key, std::optional<bool> desc);

// Every non-directory entry below dir, depth first, each directory's entries
// in ascending byte order, symbolic links not followed: {"path", "size",
// "modified"}. A walk error ends the walk; what was listed stands.
sqon::Records walkArtifacts(const std::string& dir);

// The file an artifact path names below base (the task's artifact directory,
// clean): the path is cleaned lexically and refused (none) when it is
// absolute, holds ".." anywhere, or leads outside base. An empty path names
// base itself.
std::optional<std::string> artifactTarget(const std::string& base, std::string_view path);

// Answers with a build log: ETag and Last-Modified (304 when unchanged) and
// at most one byte range ("N-", "N-M", "-K"); any other Range is answered
// 416 with "bytes */SIZE", as is a start at or past the end.
void serveLog(net::ResponseWriter& w, net::Request& r, const net::FileContent& log);

// The archive endpoint: the task's artifact directory as a streamed .tar.gz.
void registerArchiveAPI();

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string localStamp(std::int64_t unixSeconds);

}  // namespace vornake::handler::detail
