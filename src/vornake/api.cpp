// The service's own endpoints, declared before start-up runs: the version
// and the API listing's place at "/api".
#include "vornake/ver.h"
#include "zub/zub.h"

namespace {

zub::handler::Result version(zub::arg::Args&, net::ResponseWriter&, net::Request&) {
  return zub::Reply(200).WithData(dyn::Map{{"name", "vornake"}, {"version", vornake::SysVer()}});
}

const bool registered = [] {
  zub::Register(zub::api::New("/api/version")
                    ->WithHandlers(zub::handler::GET()
                                       ->WithHelp("获取服务版本信息\n\n"
                                                  "返回 {\"name\": \"vornake\", \"version\": 版本}。")
                                       ->WithActions(version)));
  zub::Register(zub::api::ListAPIs("/api", nullptr));
  return true;
}();

}  // namespace
