// A task's artifacts downloaded into a directory and checked: each file
// against the SHA-256 the artifact list gives for it, or, from a service
// that lists none, against the download's Repr-Digest. Paths the list
// names are taken only as relative paths that stay inside the directory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "vornakectl/client.h"

namespace vornakectl {

struct Downloaded {
  int files = 0;       // written and matching (or without any checksum to match)
  int mismatched = 0;  // written, but not matching their checksum (removed again)
  int skipped = 0;     // refused by the service or not a safe path
};

// Writes "<sha256>  <path>" for each file written to `out` (the form
// sha256sum -c reads) and failures to standard error; `progress` draws a bar
// per file on standard error.
Downloaded DownloadArtifacts(Client& client, std::int64_t id, const std::string& dir, bool progress,
                             std::FILE* out);

}  // namespace vornakectl
