// Serving the web UI: files of the UI directory at every path outside /api/,
// with the UI's entry page answering client-side routes.
#pragma once

#include <memory>
#include <string>

#include "net/http.h"

namespace vornake {

// Wraps `files` (a file server rooted at `dir`):
// - paths under "/api/" get the plain 404 "404 page not found";
// - a path naming something below `dir` (or whose lookup fails other than by
//   not existing) is served unchanged by `files`;
// - any other path is served by `files` as if "/" had been asked for; one
//   below a directory ("/app/settings") gets the entry page with a <base>
//   naming the UI's root relative to it ("../"), so its relative URLs hold.
std::shared_ptr<net::Handler> spaHandler(const std::string& dir, std::shared_ptr<net::Handler> files);

}  // namespace vornake
