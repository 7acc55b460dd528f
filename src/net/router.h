// The path router. Patterns are paths made of segments separated by '/':
// - a literal segment matches the same text exactly (case counts);
// - "{name}" matches one whole non-empty segment and binds it to name;
// - a last segment "{name...}" matches the whole rest of the path, slashes
//   included, also when that rest is empty;
// - a pattern ending in '/' matches itself and every path below it ("/"
//   matches every path).
// A path is split into segments before percent-decoding; bound values are
// decoded afterwards, so an encoded '/' stays inside one value.
// The most specific matching pattern serves a request: A is more specific than
// B when A matches a strict subset of B's paths. Registering a pattern that
// matches some paths of an existing one with neither more specific (the same
// pattern twice included) throws net::Failure
// "pattern %s conflicts with pattern %s".
// Requests are answered by the router itself when:
// - the path is not canonical (doubled slashes, "." or ".." segments): 301 to
//   the cleaned path, query kept;
// - the path lacks the trailing slash of a subtree pattern that matches the
//   slash form exactly, and no pattern matches the path itself: 301 to the
//   path with the slash;
// - no pattern matches: 404 "404 page not found".
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"

namespace net {

class Router : public Handler {
 public:
  Router();
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a handler. Throws net::Failure on an invalid pattern or a
  // conflict with a registered one.
  void Handle(std::string_view pattern, std::shared_ptr<Handler> handler);
  void HandleFunc(std::string_view pattern, HandlerFn fn) { Handle(pattern, MakeHandler(std::move(fn))); }

  // The outcome of routing one request.
  struct Route {
    // The handler to run: the registered one, or the router's own redirect or
    // not-found handler.
    std::shared_ptr<Handler> handler;
    // The matched pattern ("" for not found; the pattern that caused it for a
    // redirect).
    std::string pattern;
    // Wildcard names and their decoded values, in pattern order.
    std::vector<std::pair<std::string, std::string>> values;
    // True when handler is one of the router's own (redirect, not found).
    bool builtin = false;
  };
  // Finds the handler for a request without running it.
  Route Match(const Request& r) const;

  // Routes: stores the pattern and wildcard values on the request, then runs
  // the handler.
  void ServeHTTP(ResponseWriter& w, Request& r) override;

  // Registered patterns in registration order.
  std::vector<std::string> Patterns() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide router, filled at start-up and read by the server.
Router& DefaultRouter();

}  // namespace net
