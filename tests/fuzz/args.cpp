// Argument collection by the framework with the body parsers behind it: the
// input is split at the first two 0xff bytes into a query, a Content-Type and
// a body; its first byte picks the method and the endpoint. Each becomes one
// request routed to the framework's endpoints.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "endpoints.h"

namespace {

class StringBody : public net::BodyReader {
 public:
  explicit StringBody(std::string_view bytes) : rest_(bytes) {}
  std::size_t Read(char* buf, std::size_t n) override {
    const std::size_t got = std::min(n, rest_.size());
    std::memcpy(buf, rest_.data(), got);
    rest_.remove_prefix(got);
    return got;
  }

 private:
  std::string_view rest_;
};

std::string_view cut(std::string_view& in) {
  const std::size_t at = in.find('\xff');
  const std::string_view part = in.substr(0, at);
  in.remove_prefix(at == std::string_view::npos ? in.size() : at + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t len) {
  if (len == 0) return 0;
  static const char* const kMethods[] = {"POST", "PUT", "GET", "PATCH"};
  static const char* const kPaths[] = {"/f/echo", "/f/typed/7", "/f/repos/fw/branches/feature/x", "/f/raw"};
  const std::uint8_t pick = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), len - 1);
  const std::string_view query = cut(in);
  const std::string_view contentType = cut(in);
  const std::string_view body = in;

  net::Request req;
  req.SetMethod(kMethods[pick & 3]);
  std::string target = kPaths[(pick >> 2) & 3];
  if (!query.empty()) target += "?" + std::string(query);
  if (!req.SetTarget(target)) return 0;
  req.Header().Set("Content-Type", std::string(contentType));
  if (pick & 0x10) req.Header().Add("Cookie", "a=1; b=\"two\"");
  if (pick & 0x20) req.Header().Add("X-Count", "5");
  req.SetContentLength((pick & 0x40) ? -1 : static_cast<std::int64_t>(body.size()));
  req.SetBody(std::make_shared<StringBody>(body));
  fuzz::NullWriter w;
  try {
    fuzz::Endpoints().ServeHTTP(w, req);
  } catch (const std::exception&) {
    // A failure of the writer or the body ends the connection in the server.
  }
  return 0;
}
