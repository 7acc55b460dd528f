// The service's own endpoints: the version and the API listing's place at
// "/api", declared before start-up runs, and the UI's settings, registered
// once the configuration is read.
#include "vornake/api.h"

#include "common/texts.h"
#include "internal/db/db.h"
#include "vornake/ver.h"
#include "zub/zub.h"

namespace {

zub::handler::Result version(zub::arg::Args&, net::ResponseWriter&, net::Request&) {
  return zub::Reply(200).WithData(dyn::Map{{"name", "vornake"}, {"version", vornake::SysVer()}});
}

const bool registered = [] {
  zub::Register(
      zub::api::New("/api/version")
          ->WithHandlers(
              zub::handler::GET()->WithHelp(common::texts::HelpVersion.Key())->WithActions(version)));
  zub::Register(zub::api::ListAPIs("/api", nullptr));
  return true;
}();

}  // namespace

namespace vornake {

void RegisterUISettings(const std::string& failurePattern, const std::string& commitURL) {
  auto settings = [failurePattern, commitURL](zub::arg::Args&, net::ResponseWriter&,
                                              net::Request&) -> zub::handler::Result {
    return zub::Reply(200).WithData(
        dyn::Map{{"failurePattern", failurePattern}, {"commitUrl", commitURL}, {"now", db::Now()}});
  };
  zub::Register(
      zub::api::New("/api/settings")
          ->WithHandlers(
              zub::handler::GET()->WithHelp(common::texts::HelpSettings.Key())->WithActions(settings)));
}

}  // namespace vornake
