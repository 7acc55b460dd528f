/*
 * Passes writes through, noting the first status and the Content-Type then set, which Record turns
 * into a reply.
 */
#include "zub/api/responser.h"

#include "zub/internal/utils.h"

namespace zub::api {

void responser::WriteHeader(int status) {
  if (!wroteHeader_) {
    wroteHeader_ = true;
    statusCode_ = status;
    contentType_ = w_.Header().Get("Content-Type");
  }
  w_.WriteHeader(status);
}

void responser::Write(std::string_view bytes) {
  // A body written before any status counts as 200, so the recorded status never stays 0.
  if (!wroteHeader_) WriteHeader(200);
  w_.Write(bytes);
}

void responser::WriteFile(int fd, std::uint64_t offset, std::uint64_t count) {
  if (!wroteHeader_) WriteHeader(200);
  w_.WriteFile(fd, offset, count);
}

internal::Reply responser::Record() const {
  internal::Reply record(statusCode_, true);
  record.WithMimeType(contentType_).WithHelp(internal::Literal(net::StatusText(statusCode_)));
  return record;
}

}  // namespace zub::api
