// The handler unit's wiring: the framework names its endpoints are written
// with, the environment Setup wrote, and each group of endpoints' register
// function. What the endpoints share beyond that has a header of its own:
// paths.h (names and paths), tasks.h (task rows), outputs.h (logs and
// artifacts), heldfiles.h (open artifact files). Internal to the unit.
#pragma once

#include <string>

#include "internal/handler/handler.h"
#include "net/http.h"
#include "zub/param/param.h"
#include "zub/zub.h"

namespace vornake::handler::detail {

// The framework names every endpoint's handler is written with.
using zub::arg::Args;
using zub::arg::Get;
using zub::handler::Result;
namespace param = zub::param;

// The environment Setup wrote.
Env& env();

void registerRepoAPIs();
// The task endpoints, with the log and artifact endpoints in their place.
void registerBuildAPIs();
void registerLogAPI();
void registerArtifactAPIs();
// POST /api/builds/{id}/rebuild.
void registerRebuildAPI();

// The archive endpoint: the task's artifact directory as a streamed .tar.gz.
void registerArchiveAPI();

// The badge and the latest artifacts of a branch, asked for as suffixes of
// the branch's path ("<branch>/badge.svg", "<branch>/latest/artifacts/download",
// "<branch>/latest/artifacts/archive"), which the commits endpoint's
// catch-all receives. False when `branch` ends in none of them.
bool branchSuffix(Args& a, const std::string& repo, const std::string& branch, net::ResponseWriter& w,
                  net::Request& r, Result& out);

// The text of an error for a reply: the work directory and the repository
// root are cut from every path in it, which leaves the paths as they are
// stored ("logs/7.log") and repository names. The service log keeps the
// full text.
std::string withoutServerPaths(std::string text);

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string localStamp(std::int64_t unixSeconds);

}  // namespace vornake::handler::detail
