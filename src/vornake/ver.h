// The service's version, stamped in at build time.
#pragma once

#include <string>

namespace vornake {

// "vornake <release> (<short commit>)"
std::string SysVer();

}  // namespace vornake
