// The service's own endpoints beside the version: what the web UI is to know
// of the configuration.
#pragma once

#include <string>

namespace vornake {

// Registers GET /api/settings: {"failurePattern", "commitUrl", "now"}, the
// last the service's clock in the builds' timestamp form, so a browser in
// another time zone can tell how long ago a build started.
void RegisterUISettings(const std::string& failurePattern, const std::string& commitURL);

}  // namespace vornake
