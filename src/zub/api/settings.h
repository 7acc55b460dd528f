// Process-wide settings of argument collection as the pipeline reads them.
#pragma once

#include <cstdint>

namespace zub::api {

std::int64_t MaxBodySize();
bool RawJSONSwitch();

}  // namespace zub::api
