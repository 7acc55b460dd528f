// Conditional requests (RFC 9110 section 13): If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since and If-Range, evaluated against the
// response's ETag header and a modification time.
#pragma once

#include <string>

#include "net/date.h"
#include "net/http.h"

namespace net {

// Sets Last-Modified unless modtime is the epoch (unknown).
void SetLastModified(ResponseWriter& w, Time modtime);

// Evaluates the conditional headers in the order RFC 9110 gives; true when
// the answer (304 or 412) is already written. Otherwise rangeHeader is the
// Range header to honour ("" when there is none or If-Range does not hold).
bool CheckPreconditions(ResponseWriter& w, Request& r, Time modtime, std::string& rangeHeader);

// Answers 304 when If-Modified-Since says the client's copy is current (the
// only condition a directory listing honours); true when it did.
bool AnsweredNotModifiedSince(ResponseWriter& w, Request& r, Time modtime);

}  // namespace net
