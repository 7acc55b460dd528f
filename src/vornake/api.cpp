// The service's own endpoints, declared before start-up runs: the version
// and the API listing's place at "/api".
#include "common/texts.h"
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
