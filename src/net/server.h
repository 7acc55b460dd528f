// The HTTP/1.1 server: a thread per connection (detached; it lives as long as
// its connection), keep-alive, TCP_NODELAY on every socket, no time limits.
// Malformed requests are answered "400 Bad Request" and the connection is
// closed; one connection's failure never touches another. An exception that
// escapes a handler is written to standard error and ends that connection.
// Listen sets SIGPIPE to be ignored for the whole process, so a client that
// goes away in the middle of a file cannot end it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"

namespace net {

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
  void Listen(std::string_view addr);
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
void ListenAndServe(std::string_view addr, std::shared_ptr<Handler> handler = nullptr);

}  // namespace net
