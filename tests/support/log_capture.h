// Test support: captures everything written through tov::Log for the life of
// the object, then puts standard error back.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tov/tov.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { tov::SetLogWriter(sink_); }
  ~LogCapture() { tov::SetLogWriter(tov::StderrSink()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Writes() const {
    std::lock_guard lock(sink_->mu);
    return sink_->writes;
  }

 private:
  struct Sink : tov::Sink {
    void Write(std::string_view bytes) override {
      std::lock_guard lock(mu);
      writes.emplace_back(bytes);
    }
    mutable std::mutex mu;
    std::vector<std::string> writes;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace testsupport
