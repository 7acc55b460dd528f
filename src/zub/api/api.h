// API: the endpoint object. It owns one path pattern and one handler
// declaration per HTTP method, and runs every request of its path through the
// one pipeline: CORS, the refusal of cross-site writes (403, see cors.h), method dispatch (HEAD, OPTIONS and
// 405 answered here), access and rate checks, trace start, language, optional compression, the process-wide
// actions, argument collection and validation, the handler's action chain, recovery from any exception, and
// trace end. Nothing a handler throws reaches the server.
//
//   zub::Register(api::New("/api/builds/{id}")
//                     ->WithHandlers(handler::GET()->WithActions(getBuild),
//                                    handler::DELETE()->WithActions(deleteBuild)));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "zub/arg/args.h"
#include "zub/cors/cors.h"
#include "zub/endpoint.h"
#include "zub/handler/handler.h"
#include "zub/internal/reply.h"
#include "zub/trace.h"

namespace zub::api {

// A compressing stage: the writer to use from now on (none: keep the
// request's writer), which the stage owns until `finish` has run, and what to
// run when the request is done.
struct Compression {
  net::ResponseWriter* writer = nullptr;
  std::function<void()> finish;
};
using CompressionProc = std::function<Compression(net::ResponseWriter&, const net::Request&)>;

// The process-wide credential check, run before the method dispatch (so an
// unknown method is refused 401 rather than 405 to a caller without
// credentials) and the access and rate checks. A request it refuses is answered 401
// "Unauthorized" in plain text with "WWW-Authenticate: Bearer". Set at
// start-up, before serving; none (the default) lets every request through.
using AccessCheck = std::function<bool(const net::Request&)>;
void SetAccessCheck(AccessCheck check);

class API final : public zub::API, public std::enable_shared_from_this<API> {
 public:
  using Ptr = std::shared_ptr<API>;

  // Stores each handler under its method; a later one replaces an earlier.
  template <class... H>
  Ptr WithHandlers(const H&... handlers) {
    (addHandler(handlers), ...);
    return shared_from_this();
  }
  // The endpoint's own CORS procedure instead of the process-wide default.
  Ptr WithCORS(cors::Handler proc);
  Ptr WithCompression(CompressionProc proc);
  // Compresses answers to GET requests that accept gzip (see gzip.h).
  Ptr EnableGZIP();
  // Leaves JSON request bodies unread for the actions.
  Ptr WithRawJSON(bool on = true);

  const std::string& Endpoint() const override { return endPoint_; }
  // One entry per handler that is not hidden, ordered by method. A parameter
  // named by a "{name}" segment of the pattern is reported as required.
  std::vector<ApiSpec> Spec(const internal::LocalizerPtr& localizer) const override;
  // Names of the path wildcards, in order ("{id}" and "{rest...}" give id, rest).
  const std::vector<std::string>& PathArgs() const { return pathArgs_; }
  const std::map<std::string, handler::Handler::Ptr, std::less<>>& Handlers() const { return handlers_; }

  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override;

 private:
  friend Ptr New(std::string_view endpoint);
  explicit API(std::string endpoint);
  void addHandler(handler::Handler::Ptr h);

  const handler::Handler* dispatch(net::ResponseWriter& w, net::Request& r) const;
  void serve(const handler::Handler& h, net::ResponseWriter& w, net::Request& r) const;
  std::optional<internal::Reply> run(const handler::Handler& h, net::ResponseWriter& out,
                                     net::ResponseWriter& chain, net::Request& r, arg::Args& args,
                                     TraceContext* trace) const;
  std::optional<internal::Reply> parseArgs(net::ResponseWriter& w, net::Request& r, const handler::Handler& h,
                                           arg::Args& args) const;

  cors::Handler corsProc_;
  CompressionProc gzWriter_;
  std::map<std::string, handler::Handler::Ptr, std::less<>> handlers_;
  std::string endPoint_;
  std::vector<std::string> pathArgs_;
  std::once_flag init_;
  bool rawJSON_ = false;
};

// A new endpoint object for the path pattern ("/" put in front when missing).
API::Ptr New(std::string_view endpoint);

// The endpoint object of the API listing at `path`: GET with the filters
// endpoint (a pattern, or the beginning of patterns), method, tags
// ("category:tag" or "tag" items, comma-separated) and tagsonly; gzip
// enabled; access limited to `range` (X-Forwarded-For trusted) unless null.
// The caller registers it.
API::Ptr ListAPIs(std::string_view path, std::shared_ptr<const handler::TrustedRange> range);

// Process-wide settings of argument collection, fixed before serving:
// bodies beyond maxBytes (> 0) are refused with 413; rawJSON leaves JSON
// bodies of every endpoint unread.
void SetMaxBodySize(std::int64_t maxBytes);
void SetRawJSON(bool on);

// Actions run for every request of every endpoint before argument collection.
// A snapshot of the list: later additions do not change it.
std::shared_ptr<const std::vector<handler::Action>> GlobalActions();
void AddGlobalAction(handler::Action action);

}  // namespace zub::api
