// Serves /api/version through the framework and /bare through a plain
// handler with the same answer, for load tests: zub_bench_server PORT
#include <cstdio>
#include <string>

#include "bench/zub/endpoints.h"
#include "net/server.h"

int main(int argc, char** argv) {
  const std::string port = argc > 1 ? argv[1] : "18080";
  auto router = std::make_shared<net::Router>();
  zub::Register(zubbench::versionEndpoint("/api/version"), *router);
  router->HandleFunc("/bare", zubbench::bareVersion);
  net::Server server(router);
  server.Listen("127.0.0.1:" + port);
  std::fprintf(stderr, "listening on 127.0.0.1:%s\n", port.c_str());
  server.Serve();
}
