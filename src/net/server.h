// The HTTP/1.1 server: keep-alive, TCP_NODELAY on every socket. Connections
// wait for their requests in one epoll set shared by the process, holding no
// thread; a pool of worker threads serves the ones whose requests arrive.
// Handlers may block: a pool whose workers are all held by slow requests
// grows, so that the others are still served. The server bounds what one client can hold (see Limits):
// connections over the cap are answered 503 by the accepting thread itself,
// and idle, slow-header and stalled clients are closed.
// Malformed requests are answered "400 Bad Request" and the connection is
// closed; one connection's failure never touches another. An exception that
// escapes a handler is written to standard error and ends that connection.
// Listen sets SIGPIPE to be ignored for the whole process, so a client that
// goes away in the middle of a file cannot end it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"

namespace net {

// What one client may make the server hold. A zero duration switches that
// time limit off.
struct Limits {
  // The whole request header must arrive within this time of its first byte.
  std::chrono::milliseconds HeaderTimeout{30'000};
  // A connection waiting for its next request is closed after this time.
  std::chrono::milliseconds IdleTimeout{75'000};
  // Reading a body or writing an answer that makes no progress for this long
  // ends the connection; a slow transfer that keeps moving is never cut.
  std::chrono::milliseconds BodyTimeout{60'000};
  // Live connections at most. At the cap a new connection takes the place of
  // the one that has waited longest for its next request (or its first);
  // when all are busy with requests it is answered "503 Service
  // Unavailable" with Retry-After and closed. 0: derived at Listen from the
  // descriptor limit, keeping a reserve for git, SQLite, logs and build
  // scripts.
  std::int64_t MaxConnections = 0;
  // Live connections from one client address at most; one more is answered
  // 503. 0: a quarter of the cap.
  std::int64_t MaxConnectionsPerAddress = 0;
  // A request whose Content-Length exceeds this is answered "413 Request
  // Entity Too Large" before its body is read; a chunked body fails its read
  // past it. 0: no limit.
  std::int64_t MaxBody = 64 << 20;
};

// The connection cap derived from a descriptor limit: the limit less a
// reserve of a quarter (at least 256), never below 16.
std::int64_t ConnectionCapFor(std::uint64_t descriptorLimit);

class Server {
 public:
  // `handler` serves every request; null means DefaultRouter().
  explicit Server(std::shared_ptr<Handler> handler = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens: addr is ":port" (all interfaces, IPv6 and IPv4),
  // "host:port" or "[v6]:port"; port 0 picks a free port. A port in use is
  // refused (no port sharing). Throws net::Failure with the system's text,
  // e.g. "listen tcp :8080: bind: address already in use".
  // Raises the soft descriptor limit to the hard one first.
  void Listen(std::string_view addr);
  // Set before Listen.
  void SetLimits(const Limits& limits);
  // The connection cap in force (after Listen).
  std::int64_t MaxConnections() const;
  // The limit of one client address in force (after Listen).
  std::int64_t MaxConnectionsPerAddress() const;
  // The descriptor limit the cap was derived from (after Listen).
  std::uint64_t DescriptorLimit() const;
  // Connections being served now.
  std::int64_t LiveConnections() const;
  // The bound port (after Listen).
  std::uint16_t Port() const;
  // Accepts connections until Close(); throws net::Failure when accepting
  // fails for good. Returns after Close().
  void Serve();
  // Stops accepting (open connections run on). Safe from any thread. A
  // server is destroyed only after its Serve has returned.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listen(addr) then Serve() on a new server; returns only by throwing.
void ListenAndServe(std::string_view addr, std::shared_ptr<Handler> handler = nullptr,
                    const Limits& limits = {});

}  // namespace net
