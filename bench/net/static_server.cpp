// A minimal file server for load comparisons: the tree below <root> served
// through the process-wide router, as the service serves its web UI.
#include <cstdio>
#include <exception>
#include <string>

#include "net/fileserver.h"
#include "net/router.h"
#include "net/server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <root>\n", argv[0]);
    return 2;
  }
  try {
    net::DefaultRouter().Handle("/", net::FileServer(argv[2]));
    net::ListenAndServe(":" + std::string(argv[1]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
