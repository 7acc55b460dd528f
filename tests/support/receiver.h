// Test support: a webhook or forge receiver on a loopback port. It records
// every request it is sent (method, target, the headers webhooks and forges
// carry, body) and answers each with one status.
// Header-only; link the test with `net`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "support/http_client.h"

namespace testsupport {

// One request as a Receiver saw it.
struct Received {
  std::string method, target, body;
  std::string contentType, signature, authorization, privateToken, accept;
};

class Receiver {
 public:
  explicit Receiver(int status)
      : server_(net::MakeHandler([this, status](net::ResponseWriter& w, net::Request& r) {
          std::string body;
          char buf[4096];
          for (std::size_t n; (n = r.ReadBody(buf, sizeof buf)) > 0;) body.append(buf, n);
          {
            std::lock_guard lock(mu_);
            received_.push_back({std::string(r.Method()), std::string(r.Target()), body,
                                 r.Header("Content-Type"), r.Header("X-Vornake-Signature-256"),
                                 r.Header("Authorization"), r.Header("PRIVATE-TOKEN"), r.Header("Accept")});
          }
          changed_.notify_all();
          w.WriteHeader(status);
        })) {}

  // The server's own address, "http://127.0.0.1:<port>" (a forge's).
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  // The address to send to: the path /hook, then `query` as given ("?k=v").
  std::string URL(std::string_view query = "") const { return Address() + "/hook" + std::string(query); }

  // The requests received, once there are at least n (or 30 s passed).
  std::vector<Received> AwaitRequests(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return received_.size() >= n; });
    return received_;
  }
  // Their bodies.
  std::vector<std::string> Await(std::size_t n) { return pick(AwaitRequests(n), &Received::body); }
  // The Content-Type of each request received, in the order of the bodies.
  std::vector<std::string> ContentTypes() { return pick(AwaitRequests(0), &Received::contentType); }
  // The X-Vornake-Signature-256 of each request received ("" when none).
  std::vector<std::string> Signatures() { return pick(AwaitRequests(0), &Received::signature); }

 private:
  static std::vector<std::string> pick(const std::vector<Received>& all, std::string Received::*member) {
    std::vector<std::string> out;
    for (const auto& r : all) out.push_back(r.*member);
    return out;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  TestServer server_;  // last: stopped before the members its handler uses go away
};

}  // namespace testsupport
