// An in-memory response writer for benchmarks that drive handlers without a
// socket: headers, status and body are kept, Reset makes it ready again.
#pragma once

#include <string>
#include <string_view>

#include "net/http.h"

namespace benchsupport {

class MemoryWriter final : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    body_.append(bytes);
  }
  void Flush() override {}
  void Reset() {
    header_.Clear();
    body_.clear();
    status_ = 0;
  }
  const std::string& Body() const { return body_; }
  int Status() const { return status_; }

 private:
  net::Headers header_;
  std::string body_;
  int status_ = 0;
};

}  // namespace benchsupport
