// Call tracing as the request pipeline sees it: a call starts with ApiOnEnter,
// which may return no context (the call is not traced), the pipeline records
// the call's arguments in the context before the actions run, and the call
// ends with ApiOnExit once its reply is known.
//
// No call is traced yet: ApiOnEnter returns no context.
#pragma once

#include <string_view>

#include "zub/arg/args.h"
#include "zub/internal/reply.h"

namespace net {
class Request;
}

namespace zub {

struct TraceContext {
  // The request's arguments, set just before the action chain runs.
  arg::Args* Args = nullptr;
};

TraceContext* ApiOnEnter(net::Request& r, std::string_view route);
void ApiOnExit(TraceContext* trace, net::Request& r, const internal::Reply& reply);

}  // namespace zub
