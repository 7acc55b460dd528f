// The endpoint interface that Register and the API registry accept: an
// object that serves one path pattern.
#pragma once

#include <string>

#include "net/http.h"

namespace zub {

class API : public net::Handler {
 public:
  // The path pattern, always beginning with "/".
  virtual const std::string& Endpoint() const = 0;
};

}  // namespace zub
