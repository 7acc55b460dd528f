// Test helper: endpoints registered on a router of their own and served by a
// real server on loopback for the life of a test suite, and the names every
// such test speaks in.
//
//   class Suite : public zubtest::ServedSuite {
//    protected:
//     static void SetUpTestSuite() { Serve(registerEndpoints); }
//   };
//   ... Fetch(Port(), testsupport::NewRequest("GET", "/x")) ...
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "net/router.h"
#include "request.h"
#include "support/http_client.h"
#include "zub/zub.h"

namespace zubtest {

using testsupport::Fetch;
using testsupport::Request;
using testsupport::Response;
using zub::arg::Args;
using zub::handler::Result;

// An action that answers 200 and nothing more, for endpoints whose test is
// about what happens before or around the action.
inline Result Ok(Args&, net::ResponseWriter&, net::Request&) {
  return zub::Reply(200);
}

// A suite whose SetUpTestSuite calls Serve once with the registration of its
// endpoints. A suite that sets up more than that (a language, a panic logger)
// hides SetUpTestSuite or TearDownTestSuite and calls these from its own.
class ServedSuite : public ::testing::Test {
 protected:
  template <class Register>
  static void Serve(Register&& registerEndpoints) {
    router_ = std::make_shared<net::Router>();
    registerEndpoints(*router_);
    server_ = std::make_unique<testsupport::TestServer>(router_);
  }
  static void TearDownTestSuite() {
    server_.reset();
    router_.reset();
  }

  static std::uint16_t Port() { return server_->Port(); }

 private:
  static inline std::shared_ptr<net::Router> router_;
  static inline std::unique_ptr<testsupport::TestServer> server_;
};

}  // namespace zubtest
