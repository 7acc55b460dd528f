/*
 * Builds the version string from two build-time macros, which fall back to "dev" and "unknown"
 * when unset.
 */
#include "vornake/ver.h"

#include "dyn/format.h"

#ifndef VORNAKE_RELEASE
#define VORNAKE_RELEASE "dev"
#endif
#ifndef VORNAKE_COMMIT
#define VORNAKE_COMMIT "unknown"
#endif

namespace vornake {

std::string SysVer() {
  return dyn::Sprintf("vornake %s (%s)", VORNAKE_RELEASE, VORNAKE_COMMIT);
}

}  // namespace vornake
