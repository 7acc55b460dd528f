// Test support: a real server on a loopback port and a small blocking
// HTTP/1.1 client. Header-only; link the test with `net`.
//
//   testsupport::TestServer server(router);          // 127.0.0.1, free port
//   testsupport::Client client(server.Port());
//   auto resp = client.Do({.method = "POST", .target = "/api/x",
//                          .headers = {{"Content-Type", "application/json"}},
//                          .body = R"({"a":1})"});
//   resp.status, resp.Header("Content-Type"), resp.body
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/http.h"
#include "net/server.h"

namespace testsupport {

// A net::Server serving `handler` on 127.0.0.1 at a free port, on its own
// thread, for the life of the object.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<net::Handler> handler, const net::Limits& limits = {})
      : server_(std::move(handler)) {
    server_.SetLimits(limits);
    server_.Listen("127.0.0.1:0");
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~TestServer() {
    server_.Close();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const { return server_.Port(); }
  std::int64_t LiveConnections() const { return server_.LiveConnections(); }
  std::int64_t MaxConnections() const { return server_.MaxConnections(); }

 private:
  net::Server server_;
  std::thread thread_;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sends the body with this Content-Length instead of its size when >= 0.
  long long contentLength = -1;
};

struct Response {
  int status = 0;
  std::string statusLine;
  net::Headers header;
  std::string body;
  bool chunked = false;  // the body came in chunked framing

  std::string Header(std::string_view name) const { return header.Get(name); }
  bool Has(std::string_view name) const { return header.Has(name); }
};

// One keep-alive connection. Responses are framed by Content-Length, chunked
// encoding or the end of the connection.
class Client {
 public:
  // Connects to 127.0.0.1:port, from the loopback address `from` when it is
  // given (another client address on the same host).
  explicit Client(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind failed");
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Response Do(const Request& req) {
    std::string raw = req.method + " " + req.target + " HTTP/1.1\r\nHost: test\r\n";
    for (const auto& [name, value] : req.headers) raw += name + ": " + value + "\r\n";
    const long long length =
        req.contentLength >= 0 ? req.contentLength : static_cast<long long>(req.body.size());
    if (length > 0 || req.contentLength >= 0) raw += "Content-Length: " + std::to_string(length) + "\r\n";
    raw += "\r\n";
    raw += req.body;
    Send(raw);
    return Read(req.method == "HEAD");
  }

  void Send(std::string_view raw) {
    while (!raw.empty()) {
      const ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      raw.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one response; headOnly: the answer to a HEAD request has no body.
  Response Read(bool headOnly = false) {
    Response resp;
    std::string line = readLine();
    if (line.size() < 12 || !line.starts_with("HTTP/1."))
      throw std::runtime_error("bad status line: " + line);
    resp.statusLine = line;
    resp.status = std::stoi(line.substr(9, 3));
    while (!(line = readLine()).empty()) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      resp.header.Add(line.substr(0, colon), std::move(value));
    }
    if (headOnly || resp.status == 204 || resp.status == 304 || resp.status / 100 == 1) return resp;
    if (resp.header.Get("Transfer-Encoding") == "chunked") {
      resp.chunked = true;
      for (;;) {
        const std::size_t size = std::stoul(readLine(), nullptr, 16);
        if (size == 0) {
          while (!readLine().empty()) {
          }
          break;
        }
        resp.body += readN(size);
        readLine();
      }
    } else if (resp.header.Has("Content-Length")) {
      resp.body = readN(std::stoull(resp.header.Get("Content-Length")));
    } else {
      while (fill()) {
      }
      resp.body = std::exchange(buf_, {});
    }
    return resp;
  }

  // Raw request text in, one response out.
  Response RoundTrip(std::string_view raw, bool headOnly = false) {
    Send(raw);
    return Read(headOnly);
  }

  // True when the server has closed the connection.
  bool Closed() {
    if (!buf_.empty()) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  int Fd() const { return fd_; }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::string readLine() {
    for (;;) {
      if (const auto nl = buf_.find("\r\n"); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return line;
      }
      if (!fill()) throw std::runtime_error("connection closed while reading a line");
    }
  }
  std::string readN(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) throw std::runtime_error("connection closed while reading the body");
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  std::string buf_;
};

// Raw "GET <target> HTTP/1.1" with a Host header and any extra header lines.
inline std::string Get(std::string_view target, std::string_view extra = "",
                       std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" +
         std::string(extra) + "\r\n";
}

// One request on a connection of its own.
inline Response Fetch(std::uint16_t port, const Request& req) {
  Client c(port);
  return c.Do(req);
}

}  // namespace testsupport
