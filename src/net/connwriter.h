// Internal to the server: the response writer a handler gets, framing its
// answer on a connection with a status line, headers and a Content-Length
// or chunked body (response.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/conn.h"
#include "net/http.h"

namespace net::detail {

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& conn, const Request& req, bool keepAlive)
      : conn_(conn), isHead_(req.Method() == "HEAD"), http10_(req.ProtoMinor() == 0), keepAlive_(keepAlive) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) throw Failure("invalid WriteHeader code " + std::to_string(status));
    status_ = status;
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long n = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && n >= 0) declared_ = n;
    }
  }
  void Write(std::string_view bytes) override;
  void WriteFile(int fd, std::uint64_t offset, std::uint64_t count) override;
  void Flush() override;

  // The handler returned: completes the answer. Returns whether the
  // connection may carry another request.
  bool Finish() {
    if (status_ == 0) WriteHeader(200);
    if (!committed_) commit(true);
    if (chunked_) conn_.send("0\r\n\r\n");
    conn_.flush();
    if (declared_ >= 0 && static_cast<std::int64_t>(written_) < declared_ && bodyAllowedForStatus(status_) &&
        !isHead_) {
      closeAfter_ = true;  // the client waits for bytes that never come
    }
    return !closeAfter_;
  }

  bool Committed() const { return committed_; }

 private:
  static std::string hexSize(std::uint64_t n) {
    char buf[24];
    int len = std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(n));
    return std::string(buf, static_cast<std::size_t>(len));
  }

  void checkLength(std::uint64_t more) {
    if (declared_ >= 0 && static_cast<std::int64_t>(written_ + more) > declared_) {
      throw Failure("http: wrote more than the declared Content-Length");
    }
  }

  void sendBody(std::string_view bytes) {
    if (isHead_ || bytes.empty()) return;
    if (chunked_) {
      conn_.send(hexSize(bytes.size()) + "\r\n");
      conn_.send(bytes);
      conn_.send("\r\n");
    } else {
      conn_.send(bytes);
    }
  }

  void commit(bool handlerDone);

  Conn& conn_;
  Headers header_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  const bool isHead_, http10_, keepAlive_;
  std::int64_t declared_ = -1;
  std::uint64_t written_ = 0;
  std::string pending_;
};

}  // namespace net::detail
