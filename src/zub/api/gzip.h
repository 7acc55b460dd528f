// gzip compression of responses. EnableGZIP installs Gzip as an endpoint's
// compression stage: for a GET request whose "Accept-Encoding" contains
// "gzip" it sets "Content-Encoding: gzip" and hands out a writer from a
// process-wide pool that compresses the body (zlib's default level) into the
// response and drops "Content-Length" when the status is written. The
// finishing procedure completes the gzip stream (an empty body still gets a
// whole stream), reports flush and close failures on standard error as
// "zub.api.gz.Flush(): <error>" and "zub.api.gz.Close(): <error>", and puts
// the writer back, whatever happened to the connection.
#pragma once

#include <cstddef>

#include "zub/api/api.h"

namespace zub::api {

Compression Gzip(net::ResponseWriter& w, const net::Request& r);

// Compressors waiting in the pool, and handed out and not yet back.
std::size_t GzipPooled();
std::size_t GzipOutstanding();

}  // namespace zub::api
