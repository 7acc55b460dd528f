// The endpoints the request fuzz targets route to: the framework's pipeline
// with argument collection from every source (path wildcards, query, X-
// headers, cookies, URL-encoded, multipart and JSON bodies), typed parameters
// with rules, and a writer that keeps nothing but checks the answer's shape.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "net/http.h"
#include "net/router.h"
#include "zub/param/checker.h"
#include "zub/zub.h"

namespace fuzz {

inline net::Router& Endpoints() {
  static net::Router* router = [] {
    using zub::arg::Args;
    using zub::handler::Result;
    namespace param = zub::param;
    auto* r = new net::Router;
    auto echo = [](Args& a, net::ResponseWriter&, net::Request&) -> Result {
      return zub::Reply(200).WithData(dyn::Value(a.String()));
    };
    zub::Register(zub::api::New("/f/echo")->WithHandlers(zub::handler::New("*")->WithActions(echo)), *r);
    zub::Register(zub::api::New("/f/repos/{repo}/branches/{branch...}")
                      ->WithHandlers(zub::handler::GET()->WithActions(echo)),
                  *r);
    zub::Register(
        zub::api::New("/f/typed/{id}")
            ->WithHandlers(zub::handler::New("*")
                               ->WithParams(param::New<param::Int64>("id")->IsRequired()->WithCheckers(
                                                param::ValueGreaterThan<param::Int64>(0)),
                                            param::New<param::Int>("count")->WithDefault(30)->WithCheckers(
                                                param::ValueBetween<param::Int>(1, 200)),
                                            param::New<std::string>("status")->WithCheckers(
                                                param::ValueIsOneOf<std::string>("queued", "running")),
                                            param::New<bool>("desc"))
                               ->WithActions(echo)),
        *r);
    zub::Register(
        zub::api::New("/f/raw")->WithRawJSON()->WithHandlers(zub::handler::POST()->WithActions(echo)), *r);
    return r;
  }();
  return *router;
}

// Discards the answer; aborts on a status no handler may write.
class NullWriter : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) std::abort();
    status_ = status;
  }
  void Write(std::string_view bytes) override {
    if (status_ == 0) WriteHeader(200);
    written_ += bytes.size();
  }
  void Flush() override {}

 private:
  net::Headers header_;
  int status_ = 0;
  std::size_t written_ = 0;
};

}  // namespace fuzz
