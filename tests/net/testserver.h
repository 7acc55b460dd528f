// A real server on a loopback port and a tiny raw HTTP/1.1 client for tests.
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
#include <thread>

#include "net/http.h"
#include "net/server.h"

namespace nettest {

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
  std::uint16_t Port() const { return server_.Port(); }
  std::int64_t LiveConnections() const { return server_.LiveConnections(); }

 private:
  net::Server server_;
  std::thread thread_;
};

struct Response {
  int status = 0;
  std::string statusLine;
  net::Headers header;
  std::string body;
  bool chunked = false;
};

// One client connection. Requests are written raw; responses are parsed by
// Content-Length, chunked framing or the end of the connection.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(std::string_view raw) {
    while (!raw.empty()) {
      ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      raw.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one response. headOnly: the response has no body (HEAD).
  Response Read(bool headOnly = false) {
    Response resp;
    std::string line = readLine();
    resp.statusLine = line;
    if (line.size() < 12) throw std::runtime_error("bad status line: " + line);
    resp.status = std::stoi(line.substr(9, 3));
    while (true) {
      line = readLine();
      if (line.empty()) break;
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      resp.header.Add(line.substr(0, colon), value);
    }
    if (headOnly || resp.status == 304 || resp.status == 204 || resp.status / 100 == 1) return resp;
    if (resp.header.Get("Transfer-Encoding") == "chunked") {
      resp.chunked = true;
      while (true) {
        std::size_t size = std::stoul(readLine(), nullptr, 16);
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
      resp.body = readToEOF();
    }
    return resp;
  }

  Response RoundTrip(std::string_view raw, bool headOnly = false) {
    Send(raw);
    return Read(headOnly);
  }

  // True when the server closed the connection (reads EOF).
  bool Closed() {
    if (!buf_.empty()) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  int Fd() const { return fd_; }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::string readLine() {
    while (true) {
      auto nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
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
  std::string readToEOF() {
    while (fill()) {
    }
    return std::exchange(buf_, {});
  }

  int fd_;
  std::string buf_;
};

// "GET <target> HTTP/1.1" with a Host header and any extra header lines.
inline std::string Get(std::string_view target, std::string_view extra = "",
                       std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" +
         std::string(extra) + "\r\n";
}

}  // namespace nettest
