// Test helper: a request for the loopback client by method, target and
// headers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/http_client.h"

namespace testsupport {

inline Request NewRequest(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

}  // namespace testsupport
