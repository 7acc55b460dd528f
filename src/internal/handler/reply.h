// Reply shorthands of the endpoints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/texts.h"
#include "dyn/value.h"
#include "internal/handler/detail.h"
#include "zub/zub.h"

namespace vornake::handler::detail {

namespace texts = common::texts;

// A refusal with one of the service's own messages and the arguments of its
// verbs.
inline zub::Reply refuse(int code, const texts::Text& mesg, std::vector<dyn::Value> args = {}) {
  return zub::Reply(code).WithHelp(mesg.Key(), std::move(args));
}

// A refusal whose message is an error's text, without the server's own
// directories in it.
inline zub::Reply refuse(int code, const dyn::Error& err) {
  return zub::Reply(code).WithHelp("%s", {dyn::Value(withoutServerPaths(err.Message()))});
}

}  // namespace vornake::handler::detail
