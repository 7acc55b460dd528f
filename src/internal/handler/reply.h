// Reply shorthands of the endpoints.
#pragma once

#include <string>
#include <string_view>

#include "dyn/value.h"
#include "internal/handler/detail.h"
#include "zub/zub.h"

namespace vornake::handler::detail {

// A refusal with one of the service's own messages (no format verbs).
inline zub::Reply refuse(int code, std::string_view mesg) {
  return zub::Reply(code).WithHelp(std::string(mesg));
}

// A refusal whose message is an error's text, without the server's own
// directories in it.
inline zub::Reply refuse(int code, const dyn::Error& err) {
  return zub::Reply(code).WithHelp("%s", {dyn::Value(withoutServerPaths(err.Message()))});
}

}  // namespace vornake::handler::detail
