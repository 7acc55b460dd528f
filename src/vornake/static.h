// Serving the web UI: files of the UI directory at every path outside /api/,
// with the UI's entry page answering client-side routes.
#pragma once

#include <memory>
#include <string>

#include "net/http.h"

namespace vornake {

// Serves the UI directory `dir` as the file server does, except that:
// - paths under "/api/" get the plain 404 "404 page not found";
// - a script or style sheet goes as its "name.gz" copy to a client that
//   takes gzip;
// - a path naming nothing below `dir` is served as if "/" had been asked
//   for; one below a directory ("/app/settings") gets the entry page with a
//   <base> naming the UI's root relative to it ("../"), so its relative URLs
//   hold.
std::shared_ptr<net::Handler> spaHandler(const std::string& dir);

}  // namespace vornake
