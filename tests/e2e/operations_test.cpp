// Running the service for a team, through the real binary: the start-up
// refusals of bad configurations, warnings of unknown and repeated keys, the
// listening line, the build environment, webhooks received by a local server,
// the metrics text after a few builds, and the access-token rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/notify/notify.h"
#include "proc/proc.h"
#include "support/files.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/receiver.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Leaves its environment in the artifacts; the variant "fail" fails.
constexpr const char* mkimg = R"SH(#!/bin/sh
set -e
mkdir -p build_output
env | grep -E '^VORNAKE_(TASK_ID|REPO|BRANCH|COMMIT|OUTPUT_DIR)=' | sort > build_output/env.txt
if [ "$1" = fail ]; then exit 3; fi
echo built
)SH";

// "name{labels}" -> value of every sample line; fails the test on a line that
// is neither a comment nor a sample.
std::map<std::string, double> parseMetrics(const std::string& text) {
  // Each sample line is split at its last space: the text before it, labels included, is the key
  // and the text after it is the value. For example
  // `vornake_builds_total{repo="fw",status="success"} 1` is stored under
  // `vornake_builds_total{repo="fw",status="success"}` with value 1. A series that appears twice
  // keeps its last value.
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Blank lines and the HELP and TYPE comment forms are skipped. Any other line, including other
    // lines that start with '#', is treated as a sample.
    if (line.empty() || line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    // Splitting at the last space keeps any spaces inside label values in the key.
    const auto space = line.rfind(' ');
    if (space == std::string::npos) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    const std::string value = line.substr(space + 1);
    // The value "+Inf" maps to INFINITY, and other values go through std::stod. Text that is not a
    // number makes std::stod throw, which ends the test with an exception.
    samples[line.substr(0, space)] = value == "+Inf" ? INFINITY : std::stod(value);
  }
  return samples;
}

// Each named sample has its value; a sample missing from the text counts as 0.
void expectSamples(const std::map<std::string, double>& samples,
                   const std::vector<std::pair<std::string, double>>& expected) {
  // Only the listed names are checked, so extra series in the scrape do not matter.
  for (const auto& [name, value] : expected) {
    const auto it = samples.find(name);
    // A missing sample compares as 0. A counter the service never wrote, such as the cancelled
    // count, can then be expected as 0 without being required in the text.
    EXPECT_EQ(it == samples.end() ? 0 : it->second, value) << name;
  }
}

// The command prefix that runs a program as a user who cannot write a
// directory of mode 0755 that root owns. Root writes into any directory
// whatever its mode, so as root it is setpriv as nobody (none when setpriv
// is missing); anyone else needs no prefix (the directory is made 0555).
std::optional<std::vector<std::string>> asUnprivileged() {
  // A non-root user cannot write a 0555 directory, so no prefix is needed and the command runs as
  // the test's own user.
  if (::geteuid() != 0) return std::vector<std::string>{};
  // An unset PATH reads as empty, so the loop finds nothing and the function returns nullopt.
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string entry; std::getline(path, entry, ':');) {
    const fs::path setpriv = fs::path(entry) / "setpriv";
    // Empty PATH entries are skipped, because they would name "setpriv" relative to the current
    // directory. The first entry with an executable setpriv wins. Clearing the supplementary
    // groups keeps root's groups from granting write access.
    if (!entry.empty() && ::access(setpriv.c_str(), X_OK) == 0)
      return std::vector<std::string>{setpriv.string(), "--reuid=nobody", "--regid=nogroup",
                                      "--clear-groups"};
  }
  // nullopt tells the caller to skip the unprivileged cases with a note instead of failing them.
  return std::nullopt;
}

// Every test gets its own temporary tree holding a home directory and a repository "fw", whose
// committed build script is mkimg. Services are started inside the tests, not here.
class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::IsolateHome(dir / "home");
    testsupport::InitScriptRepo(dir / "repos" / "fw", mkimg, "Initial firmware");
  }

  // base() is the shared configuration for this tree. Tests append YAML to it, and a key they
  // repeat, such as workdir, is then given twice.
  std::string base() const { return testsupport::BaseConf(dir); }
  std::string writeConf(const std::string& yaml) { return testsupport::WriteConf(dir, yaml); }
  // Holds what the service wrote to standard error, read back from service.stderr in the temporary
  // tree.
  std::string serviceLog() const { return ReadFile(dir / "service.stderr"); }

  // The method is static, so it can be used with any port. The port is narrowed to 16 bits for the
  // client.
  static testsupport::Response fetch(int port, const std::string& method, const std::string& target,
                                     std::vector<std::pair<std::string, std::string>> headers = {},
                                     std::string body = "") {
    testsupport::Request r;
    r.method = method;
    r.target = target;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return testsupport::Fetch(static_cast<std::uint16_t>(port), r);
  }

  // The args are appended to the form body without escaping, so callers pass only form-safe words
  // such as "release" or "fail".
  static std::int64_t create(int port, const std::string& args) {
    auto resp = fetch(port, "POST", "/api/builds", {{"Content-Type", "application/x-www-form-urlencoded"}},
                      "repo=fw&branch=main&commit=main&args=" + args);
    rapidjson::Document doc;
    doc.Parse(resp.body.c_str());
    // The JSON envelope's own code must be 200. The id is then read from data.id of the same
    // envelope.
    EXPECT_EQ(doc["code"].GetInt(), 200) << resp.body;
    return doc["data"]["id"].GetInt64();
  }

  // Polls every 50 ms for up to 60 s and returns the first status that is neither "queued" nor
  // "running". The deadline is checked only after the status is read, so an ended build seen at
  // the deadline still returns its status, not "timeout".
  static std::string awaitEnd(int port, std::int64_t id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto resp = fetch(port, "GET", "/api/builds/" + std::to_string(id));
      rapidjson::Document doc;
      doc.Parse(resp.body.c_str());
      const std::string status = doc["data"]["status"].GetString();
      if (status != "queued" && status != "running") return status;
      if (std::chrono::steady_clock::now() > deadline) return "timeout";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // A build with okArgs that succeeds, then one that fails; their ids.
  static std::pair<std::int64_t, std::int64_t> succeedThenFail(int port, const std::string& okArgs) {
    // The second build is created only after the first has ended. Notifications and forge requests
    // therefore arrive in ok-then-bad order, which later tests index on.
    const std::int64_t ok = create(port, okArgs);
    EXPECT_EQ(awaitEnd(port, ok), "success");
    const std::int64_t bad = create(port, "fail");
    EXPECT_EQ(awaitEnd(port, bad), "failed");
    return {ok, bad};
  }

  // temp is declared before dir, so it is built first and dir can be initialised from its path.
  testsupport::TempDir temp{"vornake-ops"};
  const fs::path dir = temp.path();
};

TEST_F(Operations, BadConfigurationsStopStartUp) {
  WriteFile(dir / "file", "x");
  WriteFile(dir / "spaced-tokens", "# deploy tokens\ngood-token\nbad token\n");
  // This file holds only a comment and a blank line, so it must be reported as holding no token.
  WriteFile(dir / "no-tokens", "# none yet\n\n");
  // Making a directory at the database's path forces the database open to fail with "Is a
  // directory".
  fs::create_directories(dir / "dbdir" / "vornake.db");  // a directory where the database belongs
  const std::string repos = "repo: " + (dir / "repos").string() + "\n";
  const std::string work = "workdir: " + (dir / "work").string() + "\n";
  const std::string missing = (dir / "missing").string();
  // Work directories that exist but cannot be written, a fresh one and one
  // a service used before, in a tree the user running those cases may
  // enter: their repositories and configurations live there too.
  testsupport::TempDir open{"vornake-ops-open"};
  // fresh is empty, so start-up fails creating builds/. used already holds builds/, artifacts/ and
  // logs/, so start-up gets past creation and fails its writability check instead.
  const fs::path fresh = open.path() / "fresh", used = open.path() / "used";
  for (const char* sub : {"builds", "artifacts", "logs"}) fs::create_directories(used / sub);
  fs::create_directories(open.path() / "repos");
  fs::create_directories(fresh);
  // The tree and its repos directory are opened to 0755 so the unprivileged user can reach the
  // configuration and the repositories.
  for (const auto& d : {open.path(), open.path() / "repos"}) fs::permissions(d, fs::perms(0755));
  // As root the directories stay root-owned at 0755 and the case runs as nobody. Otherwise 0555
  // denies the test's own user.
  for (const auto& d : {fresh, used}) fs::permissions(d, fs::perms(::geteuid() == 0 ? 0755 : 0555));
  // Work directories that user may write, one of them but for its logs/,
  // and a log directory it may not write.
  const fs::path own = open.path() / "own", noLogs = open.path() / "nologs",
                 logDenied = open.path() / "logdir";
  // owned lists own with all three subdirectories, and noLogs with every subdirectory but logs/.
  // Only these are handed to nobody, so noLogs/logs stays unwritable for the unprivileged user.
  std::vector<fs::path> owned = {own, noLogs};
  for (const char* sub : {"builds", "artifacts", "logs"}) {
    owned.push_back(own / sub);
    if (std::string(sub) != "logs") owned.push_back(noLogs / sub);
    fs::create_directories(own / sub);
    fs::create_directories(noLogs / sub);
  }
  fs::create_directories(logDenied);
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Giving the owned directories to nobody lets the cases run as nobody get past every check
    // except the one under test.
    for (const auto& d : owned) ASSERT_EQ(::chown(d.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  for (const auto& d : {noLogs / "logs", logDenied})
    fs::permissions(d, fs::perms(::geteuid() == 0 ? 0755 : 0555));
  const std::string openRepos = "repo: " + (open.path() / "repos").string() + "\n";
  const auto unprivileged = asUnprivileged();
  const struct {
    std::string yaml;
    std::string message;                // the whole of standard error, less its line end
    bool unprivileged = false;          // run as a user who cannot write the work directory
    std::vector<std::string> env = {};  // laid over the environment
  } cases[] = {
      {"repo: " + missing + "\n" + work, "config: repo " + missing + ": No such file or directory"},
      {"repo: /etc/passwd\n" + work, "config: repo /etc/passwd: not a directory"},
      {repos + "workdir: " + (dir / "file").string() + "\n", "config: workdir " + (dir / "file").string() +
                                                                 ": mkdir " + (dir / "file").string() +
                                                                 ": Not a directory"},
      {openRepos + "workdir: " + fresh.string() + "\n",
       "config: workdir " + fresh.string() + ": mkdir " + (fresh / "builds").string() + ": Permission denied",
       true},
      {openRepos + "workdir: " + used.string() + "\n",
       "config: workdir " + used.string() + ": not writable: Permission denied", true},
      {openRepos + "workdir: " + noLogs.string() + "\n",
       "config: workdir " + noLogs.string() + ": logs/ not writable: Permission denied", true},
      {openRepos + "workdir: " + own.string() + "\nlogging:\n  path: " + logDenied.string() + "\n",
       "config: logging.path " + logDenied.string() + ": not writable: Permission denied", true},
      {repos + work + "logging:\n  path: " + (dir / "file" / "log").string() + "\n",
       "config: logging.path " + (dir / "file" / "log").string() + ": " + (dir / "file").string() +
           ": Not a directory"},
      {repos + work, "\"git\" not found in PATH (" + missing + ")", false, {"PATH=" + missing}},
      {repos + work + "http_port: 99999\n", "config: http_port 99999: must be between 1 and 65535"},
      {repos + work + "http_port: 0\n", "config: http_port 0: must be between 1 and 65535"},
      {repos + work + "http_port: -80\n", "config: http_port -80: must be between 1 and 65535"},
      {repos + work + "http_port: 8080\nui: " + missing + "\n",
       "config: ui " + missing + ": No such file or directory"},
      {repos + work + "retention:\n  keep_builds: -1\n",
       "config: retention.keep_builds -1: must not be negative"},
      {repos + work + "retention:\n  keep_days: -5\n",
       "config: retention.keep_days -5: must not be negative"},
      {repos + work + "notify: []\n", "config: notify: the list is empty"},
      {repos + work + "notify:\n  - ftp://example.com/x\n",
       "config: notify ftp://example.com/x: not an http:// or https:// URL"},
      {repos + work + "notify:\n  - {kind: gitea, url: 'http://g', token_file: " + missing + "}\n",
       "config: notify gitea token_file " + missing + ": No such file or directory"},
      {repos + work + "notify:\n  - {kind: gitlab, url: 'http://g', token_file: " + dir.string() + "}\n",
       "config: notify gitlab token_file " + dir.string() + ": Is a directory"},
      {repos + work + "notify:\n  - {kind: github, token_file: " + (dir / "no-tokens").string() + "}\n",
       "config: notify github token_file " + (dir / "no-tokens").string() + ": holds no token"},
      {repos + work + "notify:\n  - {kind: gitea, url: 'git.example.com', token_file: /t}\n",
       "config: notify gitea git.example.com: not an http:// or https:// URL"},
      {repos + work + "notify:\n  - {kind: gitea, url: 'http://g', token_file: /t, repos: {fw: fw}}\n",
       "config: notify gitea: repos.fw: 'fw' is not an owner/name path"},
      {repos + work + "public_url: ci.example.com/vornake\n",
       "config: public_url ci.example.com/vornake: not an absolute http:// or https:// URL"},
      {repos + work + "public_url: 'https:///x'\n",
       "config: public_url https:///x: not an absolute http:// or https:// URL"},
      {repos + work + "public_url: 'https://ci.example.com/a b'\n",
       "config: public_url https://ci.example.com/a b: not an absolute http:// or https:// URL"},
      {repos + work + "api_tokens: []\n", "config: api_tokens: the list is empty"},
      {repos + work + "api_tokens:\n  - fine\n  - 'two words'\n",
       "config: api_tokens[1]: a token must not be empty or hold white space"},
      {repos + work + "api_tokens_file: " + missing + "\n",
       "config: api_tokens_file " + missing + ": No such file or directory"},
      {repos + work + "api_tokens_file: " + (dir / "spaced-tokens").string() + "\n",
       "config: api_tokens_file " + (dir / "spaced-tokens").string() +
           ": line 3: a token must not hold white space"},
      {repos + work + "api_tokens_file: " + (dir / "no-tokens").string() + "\n",
       "config: api_tokens_file " + (dir / "no-tokens").string() + ": holds no token"},
      {repos + work + "api_tokens_for_reads: true\n",
       "config: api_tokens_for_reads true: no api_tokens or api_tokens_file is given"},
      {repos + "workdir: " + (dir / "dbdir").string() +
           "\nhttp_port: " + std::to_string(testsupport::FreePort()) + "\n",
       "database " + (dir / "dbdir" / "vornake.db").string() + ": Is a directory"},
  };
  // Cases that need an unprivileged user run through the setpriv prefix when running as root. When
  // no prefix can be had, they are skipped with a note.
  for (const auto& c : cases) {
    proc::Result r;
    if (!c.unprivileged) {
      // c.env is laid over the inherited environment for this run only.
      r = testsupport::RunBinary({"-conf", writeConf(c.yaml)}, c.env);
    } else if (unprivileged) {
      // The configuration is written inside the open tree and made 0644 so that nobody can read
      // it.
      const std::string conf = testsupport::WriteConf(open.path(), c.yaml);
      fs::permissions(conf, fs::perms(0644));
      proc::SpawnOptions o;
      o.argv = *unprivileged;
      // The prefix comes first, then the binary and its flags, so setpriv starts the service as
      // the lower user.
      o.argv.insert(o.argv.end(), {testsupport::BinaryPath(), "-conf", conf});
      // Standard input is tied to null so the child cannot wait on the test's terminal.
      o.in = proc::Stream::Null();
      r = proc::Run(std::move(o));
    } else {
      std::cout << "[   NOTE   ] setpriv is missing: not run as root: " << c.message << "\n";
      continue;
    }
    // Comparing all of standard error against the message plus one newline means start-up printed
    // nothing else.
    EXPECT_EQ(r.status.String(), "exit status 1") << c.yaml;
    EXPECT_EQ(r.err, c.message + "\n") << c.yaml;
    // The rejected token must not be echoed. The error names it by index, as api_tokens[1],
    // instead.
    EXPECT_THAT(r.err, Not(HasSubstr("two words")));
  }

  // A wrong YAML type is a read error of its own, naming where it is.
  const struct {
    std::string yaml, message;
  } wrongTypes[] = {
      {"retention:\n  keep_days: many\n", "config: retention.keep_days: 'many' is not a whole number"},
      {"notify: http://example.com/hook\n", "yaml-cpp: error at line 3, column 9: bad conversion"},
      {"api_tokens_for_reads: maybe\n", "config: api_tokens_for_reads: 'maybe' is not true or false"},
      {"retention: 5\n", "yaml-cpp: error at line 3, column 12: retention must be a mapping"},
  };
  for (const auto& c : wrongTypes) {
    const auto r = testsupport::RunBinary({"-conf", writeConf(repos + work + c.yaml)});
    EXPECT_EQ(r.status.String(), "exit status 1") << c.yaml;
    EXPECT_EQ(r.err, c.message + "\n") << c.yaml;
  }
}

TEST_F(Operations, UnknownAndRepeatedKeysAreLoggedAndListeningNamesThePort) {
  // max_concurent_builds and keep_build are misspelt keys, and rotate is not a logging key. base()
  // already gives workdir, so appending it makes two. None of these stops start-up.
  testsupport::Service service(dir,
                               base() +
                                   "max_concurent_builds: 2\n"
                                   "workdir: " +
                                   (dir / "work").string() +
                                   "\nretention:\n  keep_build: 3\nlogging:\n  debug: false\n  rotate: 1\n");
  const std::string log = serviceLog();
  EXPECT_THAT(log, HasSubstr("config: unknown key \"max_concurent_builds\"\n"));
  EXPECT_THAT(log, HasSubstr("config: key \"workdir\" is given 2 times\n"));
  // Unknown keys inside a mapping are named by their dotted path.
  EXPECT_THAT(log, HasSubstr("config: unknown key \"retention.keep_build\"\n"));
  EXPECT_THAT(log, HasSubstr("config: unknown key \"logging.rotate\"\n"));
  EXPECT_THAT(log, HasSubstr("vornake: listening on :" + std::to_string(service.Port()) + "\n"));
  // Keys the service knows, such as repo, are never reported as unknown.
  EXPECT_THAT(log, Not(HasSubstr("unknown key \"repo\"")));
}

TEST_F(Operations, BuildsAreCountedAnnouncedAndSeeTheirEnvironment) {
  // good answers 204 and broken answers 500, to show that a failing receiver does not block the
  // other or the builds.
  testsupport::Receiver good(204), broken(500);
  // The first notify entry is a webhook mapping with a signing key. The second is a bare URL
  // string, the short form of an entry.
  testsupport::Service service(dir, base() + "notify:\n  - {kind: webhook, url: '" + good.URL("?key=secret") +
                                        "', secret: s3cret}\n  - " + broken.URL("?key=secret") +
                                        "\npublic_url: https://ci.example.com/vornake/\n");
  const int port = service.Port();
  const auto [ok, bad] = succeedThenFail(port, "release");
  // Everything below relies on these two builds having ended as expected, so the test stops here
  // if they did not.
  ASSERT_FALSE(HasFailure());

  // The build environment, as the script saw it.
  const auto env =
      fetch(port, "GET", "/api/builds/" + std::to_string(ok) + "/artifacts/download?path=env.txt");
  ASSERT_EQ(env.status, 200);
  // The branch's work tree sits under work/builds/<repo>/<branch>, and the output directory is
  // build_output inside it.
  const std::string worktree = (dir / "work" / "builds" / "fw" / "main").string();
  // The pattern allows exactly five sorted lines, with the commit as a 7-character lowercase hex
  // prefix.
  EXPECT_THAT(env.body, ::testing::MatchesRegex(
                            "VORNAKE_BRANCH=main\nVORNAKE_COMMIT=[0-9a-f]{7}\n"
                            "VORNAKE_OUTPUT_DIR=[^\n]*\nVORNAKE_REPO=fw\nVORNAKE_TASK_ID=[0-9]+\n"));
  EXPECT_THAT(env.body, HasSubstr("VORNAKE_OUTPUT_DIR=" + worktree + "/build_output\n"));
  EXPECT_THAT(env.body, HasSubstr("VORNAKE_TASK_ID=" + std::to_string(ok) + "\n"));

  // One document per ended build, in order, with every member.
  const auto bodies = good.Await(2);
  ASSERT_EQ(bodies.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    rapidjson::Document doc;
    doc.Parse(bodies[i].c_str());
    ASSERT_TRUE(doc.IsObject()) << bodies[i];
    // Bodies arrive in build order, so the first belongs to the successful build and the second to
    // the failed one.
    const std::int64_t id = i == 0 ? ok : bad;
    const std::string task = "/api/builds/" + std::to_string(id);
    EXPECT_EQ(doc["id"].GetInt64(), id);
    EXPECT_STREQ(doc["repo"].GetString(), "fw");
    EXPECT_STREQ(doc["branch"].GetString(), "main");
    EXPECT_EQ(std::string(doc["commit"].GetString()).size(), 7u);
    EXPECT_STREQ(doc["status"].GetString(), i == 0 ? "success" : "failed");
    // Both times are fixed-width, 19-character strings.
    EXPECT_EQ(std::string(doc["started"].GetString()).size(), 19u);
    EXPECT_EQ(std::string(doc["ended"].GetString()).size(), 19u);
    EXPECT_GE(doc["duration"].GetDouble(), 0.0);
    // The task's own members.
    EXPECT_STREQ(doc["args"].GetString(), i == 0 ? "release" : "fail");
    EXPECT_STREQ(doc["memo"].GetString(), "");
    EXPECT_STREQ(doc["trigger"].GetString(), "manual");
    EXPECT_TRUE(doc["commitMsg"].IsString());
    // Built from public_url, the address people reach the service at.
    EXPECT_EQ(doc["logUrl"].GetString(), "https://ci.example.com/vornake" + task + "/log");
    EXPECT_EQ(doc["artifactsUrl"].GetString(), "https://ci.example.com/vornake" + task + "/artifacts");
    EXPECT_EQ(doc["url"].GetString(), "https://ci.example.com/vornake/#/builds/" + std::to_string(id));
    // Each body's signature header must equal the signature computed over that exact body with the
    // configured key.
    EXPECT_EQ(good.Signatures()[i], vornake::notify::Signature(bodies[i], "s3cret"));
  }
  EXPECT_EQ(good.ContentTypes()[0], "application/json");
  // The failing receiver still got at least one delivery.
  EXPECT_FALSE(broken.Await(1).empty());  // tried, and its failures hold nothing up

  // The metrics text, parsed back.
  const auto scrape = fetch(port, "GET", "/metrics");
  ASSERT_EQ(scrape.status, 200);
  EXPECT_THAT(scrape.header.Get("Content-Type"), HasSubstr("text/plain; version=0.0.4"));
  // m is not const because operator[] below inserts 0 for a missing series rather than throwing.
  auto m = parseMetrics(scrape.body);
  expectSamples(
      m, {
             {"vornake_builds_total{repo=\"fw\",status=\"success\"}", 1},
             {"vornake_builds_total{repo=\"fw\",status=\"failed\"}", 1},
             {"vornake_builds_total{repo=\"fw\",status=\"cancelled\"}", 0},
             {"vornake_builds_queued", 0},
             {"vornake_builds_running", 0},
             {"vornake_build_duration_seconds_count{repo=\"fw\",status=\"success\"}", 1},
             {"vornake_build_duration_seconds_count{repo=\"fw\",status=\"failed\"}", 1},
             {"vornake_build_duration_seconds_bucket{repo=\"fw\",status=\"failed\",le=\"+Inf\"}", 1},
             {"vornake_build_queued_seconds_count", 2},
             {"vornake_http_requests_total{route=\"/api/builds\",code=\"2xx\"}", 2},
             {"vornake_http_requests_total{route=\"/api/builds/{id}/artifacts/download\",code=\"2xx\"}", 1},
             {"vornake_http_request_duration_seconds_count{route=\"/api/builds\"}", 2},
         });
  // Reads of the task came from the test's polling too, however often it asked.
  EXPECT_GE(m["vornake_http_requests_total{route=\"/api/builds/{id}\",code=\"2xx\"}"], 2);
  EXPECT_GT(m["vornake_build_last_success_timestamp_seconds{repo=\"fw\",branch=\"main\"}"], 1e9);
  EXPECT_GT(m["vornake_build_last_failure_timestamp_seconds{repo=\"fw\",branch=\"main\"}"], 1e9);
  // The version label's value is not known here. lower_bound finds the first key at or after the
  // prefix, and starts_with confirms that it really is a build_info series.
  const auto info = m.lower_bound("vornake_build_info{version=\"");
  ASSERT_NE(info, m.end());
  EXPECT_TRUE(info->first.starts_with("vornake_build_info{version=\"")) << info->first;
  EXPECT_EQ(info->second, 1);
  EXPECT_GT(m["process_resident_memory_bytes"], 1e6);
  EXPECT_GT(m["process_open_fds"], 3);
  // Buckets are cumulative and end at the count.
  double last = 0;
  // Each bucket must be at least the one before it, in the order of the listed bounds.
  for (const char* le :
       {"1", "5", "10", "30", "60", "120", "300", "600", "1200", "1800", "3600", "7200", "+Inf"}) {
    const double n =
        m[std::string("vornake_build_duration_seconds_bucket{repo=\"fw\",status=\"success\",le=\"") + le +
          "\"}"];
    EXPECT_GE(n, last) << le;
    last = n;
  }

  // One service-log line at the start and one at the end of each build.
  const std::string log = serviceLog();
  EXPECT_THAT(log, HasSubstr("build #" + std::to_string(ok) + " started: repo fw, branch main, commit "));
  EXPECT_THAT(log, HasSubstr("build #" + std::to_string(bad) + " ended: failed in "));
  EXPECT_THAT(log, HasSubstr("notify: POST to http://127.0.0.1:"));
  // The receiver URLs carried "key=secret" in their query. The service log must not contain that
  // text.
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}

// A Gitea-shaped forge at the repository's origin gets each build's status,
// pending at its start and final at its end, for the commit's full hash.
TEST_F(Operations, ForgesGetTheCommitsStatus) {
  testsupport::Receiver gitea(201);
  // The origin points at the receiver under team/fw.git, from which the forge's owner/name path
  // team/fw is taken.
  testsupport::GitAsTest(dir / "repos" / "fw", {"remote", "add", "origin", gitea.Address() + "/team/fw.git"});
  // Statuses are posted for the full hash that git reports for main, not for the short form shown
  // elsewhere.
  const std::string fullHash = testsupport::GitAsTest(dir / "repos" / "fw", {"rev-parse", "main"});
  // The token file ends in a newline, yet the header below carries the bare token, so the line end
  // is trimmed.
  WriteFile(dir / "gitea-token", "s3cret-token\n", fs::perms(0600));
  testsupport::Service service(dir, base() + "notify:\n  - {kind: gitea, url: '" + gitea.Address() +
                                        "', token_file: " + (dir / "gitea-token").string() +
                                        "}\npublic_url: https://ci.example.com/vornake\n");
  // Empty args give the context "vornake". The failing build's args "fail" give "vornake (fail)".
  const auto [ok, bad] = succeedThenFail(service.Port(), "");
  ASSERT_FALSE(HasFailure());

  // There are four requests: for each of the two builds, a pending one at its start and a final
  // one at its end.
  const auto requests = gitea.AwaitRequests(4);
  ASSERT_EQ(requests.size(), 4u);
  const struct {
    std::int64_t id;
    const char *state, *context;
  } want[] = {{ok, "pending", "vornake"},
              {ok, "success", "vornake"},
              {bad, "pending", "vornake (fail)"},
              {bad, "failure", "vornake (fail)"}};
  // A failed build is reported to the forge with the state "failure", not "failed".
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/repos/team/fw/statuses/" + fullHash);
    EXPECT_EQ(r.authorization, "token s3cret-token");
    rapidjson::Document doc;
    doc.Parse(r.body.c_str());
    ASSERT_TRUE(doc.IsObject()) << r.body;
    EXPECT_STREQ(doc["state"].GetString(), want[i].state);
    EXPECT_STREQ(doc["context"].GetString(), want[i].context);
    EXPECT_EQ(doc["target_url"].GetString(),
              "https://ci.example.com/vornake/#/builds/" + std::to_string(want[i].id));
  }
  EXPECT_THAT(serviceLog(), Not(HasSubstr("s3cret-token")));
}

TEST_F(Operations, MetricsAreSeededFromTheTable) {
  {
    // The block destroys the first service before the second opens the same tree and database.
    testsupport::Service first(dir, base());
    ASSERT_EQ(awaitEnd(first.Port(), create(first.Port(), "x")), "success");
    ASSERT_EQ(awaitEnd(first.Port(), create(first.Port(), "fail")), "failed");
  }
  testsupport::Service second(dir, base());
  // Build counts and last timestamps are rebuilt from the stored rows, but duration histograms are
  // not, so their count restarts at 0.
  expectSamples(parseMetrics(fetch(second.Port(), "GET", "/metrics").body),
                {
                    {"vornake_builds_total{repo=\"fw\",status=\"success\"}", 1},
                    {"vornake_builds_total{repo=\"fw\",status=\"failed\"}", 1},
                    {"vornake_build_duration_seconds_count{repo=\"fw\",status=\"success\"}", 0},
                });
  // .at throws when a series is missing, so unlike expectSamples these two must be present.
  const auto seeded = parseMetrics(fetch(second.Port(), "GET", "/metrics").body);
  EXPECT_GT(seeded.at("vornake_build_last_success_timestamp_seconds{repo=\"fw\",branch=\"main\"}"), 1e9);
  EXPECT_GT(seeded.at("vornake_build_last_failure_timestamp_seconds{repo=\"fw\",branch=\"main\"}"), 1e9);
}

TEST_F(Operations, AccessTokens) {
  // The token file opens with a comment line, which is skipped. Its token and the inline list are
  // both accepted.
  WriteFile(dir / "tokens", "# CI\nfile-token\n", fs::perms(0600));
  const std::string tokens =
      "api_tokens:\n  - alpha-token\napi_tokens_file: " + (dir / "tokens").string() + "\n";
  // Every request carries the form content type, so only the Authorization header differs between
  // cases.
  const std::vector<std::pair<std::string, std::string>> form = {
      {"Content-Type", "application/x-www-form-urlencoded"}};
  const struct {
    std::string method, target, authorization;
    int writesOnly, forReads;  // HTTP status without and with api_tokens_for_reads
  } cases[] = {
      {"GET", "/api/builds", "", 200, 401},
      {"GET", "/api/builds", "Bearer alpha-token", 200, 200},
      {"HEAD", "/api/builds", "", 200, 401},
      {"GET", "/api/version", "", 200, 401},
      {"GET", "/api", "", 200, 401},
      {"GET", "/api", "Bearer file-token", 200, 200},
      {"GET", "/metrics", "", 200, 401},
      {"GET", "/metrics", "Bearer file-token", 200, 200},
      {"OPTIONS", "/api/builds", "", 200, 200},
      {"POST", "/api/builds", "", 401, 401},
      {"POST", "/api/builds", "Bearer alpha-token", 200, 200},
      {"POST", "/api/builds", "bearer   file-token", 200, 200},
      {"POST", "/api/builds", "Bearer wrong-token", 401, 401},
      {"POST", "/api/builds", "Bearer alpha-toke", 401, 401},
      {"POST", "/api/builds", "Bearer alpha-token-and-more", 401, 401},
      {"POST", "/api/builds", "Basic alpha-token", 401, 401},
      {"POST", "/api/builds", "Bearer", 401, 401},
      {"POST", "/api/builds/1/cancel", "", 401, 401},
      {"POST", "/api/builds/1/cancel", "Bearer alpha-token", 200, 200},
      {"DELETE", "/api/builds/1", "", 401, 401},
      {"DELETE", "/api/builds/1", "Bearer file-token", 200, 200},
      {"PUT", "/api/builds/1", "", 401, 401},
  };
  // The same tree is served twice, first with tokens only for writes and then for reads as well.
  // Each service is stopped at the end of its pass.
  for (const bool forReads : {false, true}) {
    testsupport::Service service(dir, base() + tokens + (forReads ? "api_tokens_for_reads: true\n" : ""));
    for (const auto& c : cases) {
      auto headers = form;
      if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
      // Only the HTTP status is compared. The envelope's own code in the body is not read, so an
      // authorised POST whose form is rejected still counts as 200.
      const auto resp = fetch(service.Port(), c.method, c.target, headers, c.method == "POST" ? "x=1" : "");
      const int want = forReads ? c.forReads : c.writesOnly;
      EXPECT_EQ(resp.status, want) << c.method << " " << c.target << " [" << c.authorization << "] reads "
                                   << forReads;
      if (want == 401) {
        // A HEAD answer carries no body, so only its headers are checked.
        if (c.method != "HEAD") {
          EXPECT_EQ(resp.body, "Unauthorized\n");
        }
        EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(resp.header.Get("WWW-Authenticate"), "Bearer");
      }
    }
    // The UI and everything outside /api stay open.
    EXPECT_EQ(fetch(service.Port(), "GET", "/nothing").status, 404);
    // Neither token may appear in the service's log, whatever the pass.
    EXPECT_THAT(serviceLog(), Not(HasSubstr("alpha-token")));
    EXPECT_THAT(serviceLog(), Not(HasSubstr("file-token")));
  }
}

}  // namespace
