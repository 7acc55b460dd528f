// A fresh database file in a temporary directory, removed afterwards, and a
// capture of everything written through tov::Log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sqon/sqlite/sqlite.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tov/tov.h"

namespace sqontest {

using testsupport::LogCapture;
using testsupport::TempDir;

}  // namespace sqontest
