#include "fixture.h"

namespace {

// The one build host of the test program.
[[maybe_unused]] const auto* const host = ::testing::AddGlobalTestEnvironment(new handlertest::Host);

}  // namespace
