// responser: the writer an action chain writes through. It records the status
// and content type of an answer that an action writes itself, so that such an
// answer can still be reported as the call's reply.
#pragma once

#include <string>

#include "net/http.h"
#include "zub/internal/reply.h"

namespace zub::api {

class responser final : public net::ResponseWriter {
 public:
  explicit responser(net::ResponseWriter& w) : w_(w) {}

  net::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;
  void Flush() override { w_.Flush(); }
  void WriteFile(int fd, std::uint64_t offset, std::uint64_t count) override;

  net::ResponseWriter& Unwrap() { return w_; }
  // A raw reply with the written status, its reason phrase as message and the
  // content type at that moment; built for the record only, never emitted.
  internal::Reply Record() const;

 private:
  net::ResponseWriter& w_;
  std::string contentType_;
  int statusCode_ = 0;
  bool wroteHeader_ = false;
};

}  // namespace zub::api
