// The endpoints the framework benchmarks measure: a version endpoint served
// through the whole pipeline, and a bare handler writing the same bytes.
#pragma once

#include <memory>
#include <string>

#include "net/router.h"
#include "zub/zub.h"

namespace zubbench {

inline const std::string& versionBody() {
  static const std::string body =
      zub::Reply(200)
          .WithData(dyn::Map{{"name", "vornake"}, {"version", "vornake 1.0.0 (abc1234)"}})
          .MarshalJSON(dyn::JsonOptions{.indent = "    "}) +
      "\n";
  return body;
}

inline std::shared_ptr<zub::api::API> versionEndpoint(const std::string& path) {
  return zub::api::New(path)->WithHandlers(
      zub::handler::GET()
          ->WithHelp("获取服务版本信息")
          ->WithActions([](zub::arg::Args&, net::ResponseWriter&, net::Request&) -> zub::handler::Result {
            return zub::Reply(200).WithData(
                dyn::Map{{"name", "vornake"}, {"version", "vornake 1.0.0 (abc1234)"}});
          }));
}

// Writes what the pipeline writes for the version endpoint, headers included.
inline void bareVersion(net::ResponseWriter& w, net::Request&) {
  w.Header().Set("Content-Language", "en");
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Write(versionBody());
}

}  // namespace zubbench
