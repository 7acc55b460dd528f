// A fresh database file in a temporary directory, removed afterwards, and a
// capture of everything written through tov::Log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sqon/sqlite/sqlite.h"
#include "tov/tov.h"

namespace sqontest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqon-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { tov::SetLogWriter(sink_); }
  ~LogCapture() { tov::SetLogWriter(tov::StderrSink()); }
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

}  // namespace sqontest
