// The net tests' names for the shared loopback server and raw client.
#pragma once

#include "support/http_client.h"

namespace nettest {

using testsupport::Client;
using testsupport::Get;
using testsupport::Response;
using testsupport::TestServer;

}  // namespace nettest
