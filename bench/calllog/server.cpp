// The two ends of the call-log load test (run.sh):
//   calllog_bench_server collector PORT         answers every post with code 200
//   calllog_bench_server service PORT [ADDR]    /api/version; with ADDR every
//                                               call is sampled and shipped to ADDR
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/apilog.h"
#include "net/router.h"
#include "net/server.h"
#include "qel/qel.h"
#include "zub/zub.h"

namespace {

int collector(const std::string& port) {
  // Reads every posted body to its end in 64 KiB pieces and drops it, then gives the same fixed
  // reply whatever was sent.
  net::DefaultRouter().Handle("/api/submit", net::MakeHandler([](net::ResponseWriter& w, net::Request& r) {
                                char buf[65536];
                                while (r.ReadBody(buf, sizeof buf) > 0) {
                                }
                                w.Write(R"({"code":200})");
                              }));
  // Returns only if ListenAndServe does, and then as a failure, with exit status 1.
  net::ListenAndServe("127.0.0.1:" + port);
  return 1;
}

int service(const std::string& port, const std::string& addr) {
  qel::LogConfig logging;  // standard error, no debug
  // A logging failure exits with 1 before any route is registered.
  if (auto err = qel::InitLogging(&logging)) return 1;
  if (!addr.empty()) {
    common::ApiLog log;
    log.Logger = addr;
    log.Filter = {{"", "", 1, false, nullptr}};
    // Init has to succeed before Start; any error it returns ends the service with status 1.
    if (!log.Init().Empty()) return 1;
    log.Start(&logging, nullptr, 0.01);
  }
  // The only route: a GET of /api/version answers 200 with a fixed name and version, so each
  // request costs the same.
  zub::Register(zub::api::New("/api/version")
                    ->WithHandlers(zub::handler::GET()->WithActions(
                        [](zub::arg::Args&, net::ResponseWriter&, net::Request&) -> zub::handler::Result {
                          return zub::Reply(200).WithData(
                              dyn::Map{{"name", "vornake"}, {"version", "vornake 0.1.0 (bench)"}});
                        })));
  net::ListenAndServe("127.0.0.1:" + port);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "collector") return collector(argv[2]);
  // Without a third argument the address is empty and no call is shipped.
  if (argc >= 3 && std::string(argv[1]) == "service") return service(argv[2], argc > 3 ? argv[3] : "");
  // Any other command line prints the usage and exits with 2.
  std::fprintf(stderr, "usage: %s collector PORT | service PORT [COLLECTOR_ADDR]\n", argv[0]);
  return 2;
}
