// Serves /api/version through the framework, with or without the request
// counter in front of the router, for load tests:
//   telemetry_bench_server PORT [counted]
#include <cstdio>
#include <string>

#include "bench/zub/endpoints.h"
#include "metrics/http.h"
#include "net/server.h"

int main(int argc, char** argv) {
  const std::string port = argc > 1 ? argv[1] : "18081";
  const bool counted = argc > 2 && std::string(argv[2]) == "counted";
  auto router = std::make_shared<net::Router>();
  zub::Register(zubbench::versionEndpoint("/api/version"), *router);
  std::shared_ptr<net::Handler> handler = router;
  if (counted) handler = std::make_shared<metrics::HTTPMetrics>(router, router->Patterns());
  net::Server server(handler);
  server.Listen("127.0.0.1:" + port);
  std::fprintf(stderr, "listening on 127.0.0.1:%s%s\n", port.c_str(), counted ? " (counted)" : "");
  server.Serve();
}
