// API: the endpoint object. It owns one path pattern and one handler
// declaration per HTTP method, and runs every request of its path through the
// one pipeline: CORS, method dispatch (HEAD, OPTIONS and 405 answered here),
// access and rate checks, trace start, language, optional compression, the
// process-wide actions, argument collection and validation, the handler's
// action chain, recovery from any exception, and trace end. Nothing a handler
// throws reaches the server.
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
// request's writer) and what to run when the request is done.
struct Compression {
  std::unique_ptr<net::ResponseWriter> writer;
  std::function<void()> finish;
};
using CompressionProc = std::function<Compression(net::ResponseWriter&, const net::Request&)>;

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
  // Leaves JSON request bodies unread for the actions.
  Ptr WithRawJSON(bool on = true);

  const std::string& Endpoint() const override { return endPoint_; }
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
