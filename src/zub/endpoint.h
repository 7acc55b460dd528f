// The endpoint interface that Register and the API registry accept: an
// object that serves one path pattern.
#pragma once

#include <string>
#include <vector>

#include "net/http.h"
#include "zub/internal/i18n.h"
#include "zub/spec.h"

namespace zub {

class API : public net::Handler {
 public:
  // The path pattern, always beginning with "/".
  virtual const std::string& Endpoint() const = 0;
  // The manifest entries of the endpoint, texts formatted through the
  // localizer (none: plainly). An endpoint that describes nothing has none.
  virtual std::vector<ApiSpec> Spec(const internal::LocalizerPtr& localizer) const {
    (void)localizer;
    return {};
  }
};

}  // namespace zub
