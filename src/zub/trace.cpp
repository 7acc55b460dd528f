#include "zub/trace.h"

namespace zub {

TraceContext* ApiOnEnter(net::Request&, std::string_view) {
  return nullptr;
}

void ApiOnExit(TraceContext*, net::Request&, const internal::Reply&) {}

}  // namespace zub
