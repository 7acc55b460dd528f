// Directory listings: an HTML page of a directory's entries, links to each.
#pragma once

#include "net/http.h"

namespace net {

// Writes the listing of the directory open as dirFd (sorted; directories
// with a trailing slash; links listed by their own name, never followed).
// Answers 500 when the directory cannot be read.
void WriteDirList(ResponseWriter& w, int dirFd);

}  // namespace net
