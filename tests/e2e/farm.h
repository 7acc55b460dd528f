// A build farm for fault tests through the real binary: one repository with
// three branches (and, on request, a large tree on a fourth), a build script that notes its
// pid and start order and leaves output named after its task's marker, the
// service started (and restarted) on a work directory of the test's choice,
// and the checks every fault must pass: no process of a build left, artifacts
// holding only their own build's files, the database intact.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/url.h"
#include "proc/proc.h"
#include "support/envelope.h"
#include "support/files.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/processes.h"
#include "support/service.h"
#include "support/sqlite_lock.h"

namespace farm {

namespace fs = std::filesystem;
using testsupport::Alive;
using testsupport::Envelope;
using testsupport::ExclusiveLock;
using testsupport::ReadFile;
using testsupport::WriteFile;

inline constexpr auto& git = testsupport::GitAsTest;

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Polls until pred holds; false after `seconds`.
inline bool eventually(const std::function<bool()>& pred, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Live processes working below dir (their current directory is there).
inline std::vector<pid_t> processesWorkingIn(const fs::path& dir) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (ec) continue;
    if (cwd.string().starts_with(dir.string() + "/") && Alive(std::stoi(name)))
      found.push_back(std::stoi(name));
  }
  return found;
}

inline std::string integrity(const fs::path& dbFile) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open(dbFile.c_str(), &db) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] ? values[0] : "";
          return 0;
        },
        &result, nullptr);
  }
  sqlite3_close(db);
  return result;
}

// Rows read straight from the database file: id -> column -> text.
inline std::map<std::int64_t, std::map<std::string, std::string>> rows(const fs::path& dbFile) {
  std::map<std::int64_t, std::map<std::string, std::string>> out;
  sqlite3* db = nullptr;
  if (sqlite3_open(dbFile.c_str(), &db) == SQLITE_OK) {
    sqlite3_exec(
        db, "SELECT id, status, artifact_dir, args FROM builds",
        [](void* o, int n, char** values, char** names) {
          auto& m = *static_cast<std::map<std::int64_t, std::map<std::string, std::string>>*>(o);
          auto& row = m[std::stoll(values[0])];
          for (int i = 0; i < n; ++i) row[names[i]] = values[i] ? values[i] : "";
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

class Farm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("vornake-farm-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    testsupport::IsolateHome(root_ / "home");
    const fs::path repo = root_ / "repos" / "fw";
    testsupport::InitScriptRepo(repo, script(), "Firmware");
    for (const char* b : {"b1", "b2"}) git(repo, {"branch", b});
  }
  // The branch "big": a tree large enough that adding its worktree takes a while.
  static void AddLargeTree() {
    const fs::path repo = root_ / "repos" / "fw";
    git(repo, {"checkout", "-q", "-b", "big"});
    for (int d = 0; d < 40; ++d) {
      for (int f = 0; f < 100; ++f) {
        WriteFile(repo / "src" / std::to_string(d) / (std::to_string(f) + ".c"),
                  "int f" + std::to_string(f) + "(void) { return " + std::to_string(d) + "; }\n" +
                      std::string(2000, ' ') + "\n");
      }
    }
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "Large tree"});
    git(repo, {"checkout", "-q", "main"});
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  // $1: the task's marker; $2: seconds to wait, gate:<file> to wait for,
  // fill to write until the disk is full, or chatter to write 4,000 numbered
  // lines to the log over a second or so.
  static std::string script() {
    return "#!/bin/sh\n"
           "echo $$ > \"" +
           (root_ / "pids").string() +
           "/$1\"\n"
           "echo \"$1\" >> \"" +
           (root_ / "order").string() +
           "\"\n"
           "mkdir -p build_output\n"
           "echo \"$1\" > \"build_output/$1.txt\"\n"
           "case \"$2\" in\n"
           "  gate:*) while [ ! -e \"${2#gate:}\" ]; do sleep 0.02; done ;;\n"
           "  fill) head -c 200000000 /dev/zero > \"build_output/$1-fill\" ;;\n"
           "  chatter) i=0; while [ $i -lt 4000 ]; do echo \"line $i of the output\";"
           " i=$((i+1)); [ $((i % 200)) -eq 0 ] && sleep 0.05; done ;;\n"
           "  *) sleep \"${2:-0}\" ;;\n"
           "esac\n"
           "echo \"$1\" > \"build_output/$1-late.txt\"\n";
  }

  void SetUp() override {
    static int n = 0;
    work_ = root_ / ("work" + std::to_string(++n));
    fs::create_directories(root_ / "pids");
    fs::remove(root_ / "order");
  }
  void TearDown() override { service_.reset(); }

  void startService() {
    service_.reset();
    service_ = std::make_unique<testsupport::Service>(
        root_,
        "repo: " + (root_ / "repos").string() + "\nworkdir: " + work_.string() +
            "\nmax_concurrent_builds: 1\nlogging:\n  path: " + (work_ / "log").string() + "\n",
        true);
  }
  fs::path dbFile() const { return work_ / "vornake.db"; }
  std::string serviceLog() const { return ReadFile(work_ / "log" / "log"); }
  std::string buildLog(std::int64_t id) const {
    return ReadFile(work_ / "logs" / (std::to_string(id) + ".log"));
  }
  fs::path pidFile(const std::string& marker) const { return root_ / "pids" / marker; }
  pid_t scriptPid(const std::string& marker) const { return testsupport::ReadPid(pidFile(marker)); }
  pid_t scriptPid(std::int64_t id) { return scriptPid(markers_[id]); }
  // The tasks in the order their scripts started.
  std::vector<std::int64_t> startOrder() {
    std::vector<std::int64_t> ids;
    for (const auto& m : lines(ReadFile(root_ / "order"))) {
      for (const auto& [id, marker] : markers_) {
        if (marker == m) ids.push_back(id);
      }
    }
    return ids;
  }

  Envelope call(const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& form = {}) {
    std::string body;
    for (const auto& [k, v] : form) body += (body.empty() ? "" : "&") + k + "=" + net::QueryEscape(v);
    testsupport::Request r;
    r.method = method;
    r.target = target;
    if (!form.empty()) r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = body;
    return testsupport::ParseEnvelope(testsupport::Fetch(static_cast<std::uint16_t>(service_->Port()), r));
  }
  // Queues a build of the branch for the marker (made unique to the test);
  // `wait` as the script's $2.
  std::int64_t create(const std::string& branch, const std::string& shortMarker,
                      const std::string& wait = "0") {
    const std::string marker = work_.filename().string() + "-" + shortMarker;
    auto e = call("POST", "/api/builds",
                  {{"repo", "fw"}, {"branch", branch}, {"commit", branch}, {"args", marker + " " + wait}});
    EXPECT_EQ(e.code(), 200) << e.body;
    if (e.code() == 200) markers_[e.data()["id"].GetInt64()] = marker;
    return e.code() == 200 ? e.data()["id"].GetInt64() : 0;
  }
  std::string status(std::int64_t id) {
    auto e = call("GET", "/api/builds/" + std::to_string(id));
    return e.code() == 200 ? e.data()["status"].GetString() : "";
  }
  std::string finalStatus(std::int64_t id, int seconds = 60) {
    std::string s;
    bool done = eventually(
        [&] {
          s = status(id);
          return s == "success" || s == "failed" || s == "cancelled";
        },
        seconds);
    EXPECT_TRUE(done) << "task " << id << " still " << s;
    return s;
  }

  // Every collected artifact directory holds only files of its own task.
  void expectOwnArtifactsOnly() {
    for (const auto& [id, row] : rows(dbFile())) {
      if (row.at("artifact_dir").empty()) continue;
      const std::string marker = markers_[id];
      for (const auto& f : fs::recursive_directory_iterator(work_ / row.at("artifact_dir"))) {
        const std::string name = f.path().filename();
        EXPECT_TRUE(name.starts_with(marker + ".") || name.starts_with(marker + "-"))
            << "task " << id << " (" << marker << ") collected " << name;
      }
    }
  }
  void expectNoBuildProcess() {
    EXPECT_THAT(processesWorkingIn(work_), ::testing::IsEmpty());
    for (const auto& [id, marker] : markers_) {
      if (pid_t pid = scriptPid(marker); pid > 0) {
        EXPECT_FALSE(Alive(pid)) << marker;
      }
    }
  }

  static inline fs::path root_;
  fs::path work_;
  std::unique_ptr<testsupport::Service> service_;
  std::map<std::int64_t, std::string> markers_;
};

}  // namespace farm
