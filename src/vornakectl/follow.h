// Following a task to its end: its status polled, and (when asked) its log
// copied to a stream as it grows, by byte range from where the copy stands.
// The log is read once more after the status is seen final, so what was
// copied is the whole log, byte for byte.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "vornakectl/client.h"

namespace vornakectl {

// Whether a status is one a task ends in.
bool IsFinal(const std::string& status);

// Polls until task `id` ends and returns its final status; with `log`, its
// log is written there meanwhile. Refusals (the task deleted meanwhile) and
// transport failures are thrown as the client throws them.
std::string FollowTask(Client& client, std::int64_t id, std::FILE* log);

// The exit status for a final task status: 0 success, 1 failed, 2 cancelled.
int ExitFor(const std::string& status);

}  // namespace vornakectl
