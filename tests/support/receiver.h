// Test support: a webhook receiver on a loopback port. It records the body and
// Content-Type of every request it is sent and answers each with one status.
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

class Receiver {
 public:
  explicit Receiver(int status)
      : server_(net::MakeHandler([this, status](net::ResponseWriter& w, net::Request& r) {
          std::string body;
          char buf[4096];
          for (std::size_t n; (n = r.ReadBody(buf, sizeof buf)) > 0;) body.append(buf, n);
          {
            std::lock_guard lock(mu_);
            bodies_.push_back(body);
            contentTypes_.push_back(r.Header("Content-Type"));
            signatures_.push_back(r.Header("X-Vornake-Signature-256"));
          }
          changed_.notify_all();
          w.WriteHeader(status);
        })) {}

  // The address to send to: the path /hook, then `query` as given ("?k=v").
  std::string URL(std::string_view query = "") const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/hook" + std::string(query);
  }

  // The bodies received, once there are at least n (or 30 s passed).
  std::vector<std::string> Await(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return bodies_.size() >= n; });
    return bodies_;
  }
  // The Content-Type of each request received, in the order of the bodies.
  std::vector<std::string> ContentTypes() {
    std::lock_guard lock(mu_);
    return contentTypes_;
  }
  // The X-Vornake-Signature-256 of each request received ("" when none).
  std::vector<std::string> Signatures() {
    std::lock_guard lock(mu_);
    return signatures_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> bodies_, contentTypes_, signatures_;
  TestServer server_;  // last: stopped before the members its handler uses go away
};

}  // namespace testsupport
