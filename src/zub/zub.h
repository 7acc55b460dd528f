// zub: the API framework. Endpoints are declared at start-up and registered
// with the process-wide router:
//
//   zub::Register(zub::api::New("/api/version")
//                     ->WithHandlers(zub::handler::GET()
//                                        ->WithHelp("获取服务版本信息")
//                                        ->WithActions([](auto&, auto&, auto&) -> zub::handler::Result {
//                                          return zub::Reply(200).WithData(dyn::Map{...});
//                                        })));
//
// Actions answer with a Reply (JSON envelope {"code", "data", "mesg"}, always
// HTTP 200) or a RawReply (the data bytes with the code as HTTP status), may
// throw a Reply, and any other exception becomes the standard failure reply
// after a failure report through the hook set with WithPanicLogger.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/router.h"
#include "zub/api/api.h"
#include "zub/endpoint.h"
#include "zub/handler/handler.h"
#include "zub/internal/reply.h"

namespace zub {

// Reply(code): a new envelope reply with that code and nothing else.
using Reply = internal::Reply;
using internal::JSONSource;
// A new raw reply with that code.
inline Reply RawReply(int code) {
  return Reply(code, true);
}

using internal::ApiPanicHandler;
using internal::LogPanic;
using internal::PanicHandler;
using internal::PanicLogger;
using internal::WithPanicLogger;

// Installs the endpoint on the routers (none given: the process-wide router)
// under its pattern, and records it in the API registry. A pattern ending in
// "/?" stands for two: the subtree ending in "/" and the path without it.
// A pattern conflict throws net::Failure.
void Register(const std::shared_ptr<API>& endpoint, const std::vector<net::Router*>& routers = {});
template <class... R>
requires(sizeof...(R) > 0 && (std::is_same_v<R, net::Router> &&
                              ...)) void Register(const std::shared_ptr<API>& endpoint, R&... routers) {
  Register(endpoint, std::vector<net::Router*>{&routers...});
}

// The registry: every registered pattern with its endpoint.
std::map<std::string, std::shared_ptr<API>> Registered();

using api::GlobalActions;

}  // namespace zub
