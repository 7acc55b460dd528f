// The clients' goals, each beside its reference in the same run, on the real
// vornake binary and vornakectl over loopback (see README.md):
//   a line a build writes reaches a ?follow=1 client: median < 50 ms;
//   1,000 followers of running builds: RSS growth < 64 MB, /api/version
//     throughput within 10 % of without them (wrk);
//   vornakectl build --wait against a client polling every 5 ms: < 100 ms
//     more;
//   vornakectl artifacts of a 1 GiB build against curl -o of the same
//     files: >= 0.9 of its speed.
// Environment: FOLLOWERS (1000), LINES (50), WAITS (5), ARTIFACT_MB (1024),
// WRK_SECONDS (5), REPS (3, the artifact downloads).
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/toolkit.h"
#include "support/http_client.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "sys/fd.h"

namespace fs = std::filesystem;
using benchsupport::Fail;
using benchsupport::Median;
using benchsupport::Ms;
using Clock = std::chrono::steady_clock;

namespace {

long envLong(const char* name, long fallback) {
  // An unset or empty variable gives the fallback; anything else goes through atol, so
  // FOLLOWERS=abc gives 0 rather than 1000.
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::atol(v) : fallback;
}

proc::Result run(std::vector<std::string> argv) {
  // Runs argv to its end with proc::Stream::Null as input; callers check the status and read out
  // and err.
  proc::SpawnOptions o;
  o.argv = std::move(argv);
  o.in = proc::Stream::Null();
  return proc::Run(std::move(o));
}

// A repository whose main branch holds `script` as mkimg.sh.
void makeRepo(const fs::path& dir, const std::string& script) {
  fs::create_directories(dir);
  // The branch is named main here and the commit carries its own identity, so the repository does
  // not depend on the user's git configuration.
  benchsupport::Git(dir, {"init", "-q", "-b", "main"});
  benchsupport::WriteFile(dir / "mkimg.sh", script, fs::perms(0755));
  benchsupport::Git(dir, {"add", "."});
  benchsupport::Git(
      dir, {"-c", "user.name=Bench", "-c", "user.email=bench@bench.invalid", "commit", "-q", "-m", "script"});
}

// Prints TS=<nanoseconds since the epoch> every 100 ms, $1 times.
constexpr const char* kTicker = R"SH(#!/bin/sh
i=0
while [ "$i" -lt "${1:-50}" ]; do echo "TS=$(date +%s%N)"; sleep 0.1; i=$((i+1)); done
)SH";
// One second of work between two timestamps.
constexpr const char* kSecond = R"SH(#!/bin/sh
echo "START=$(date +%s%N)"
sleep 1
echo "END=$(date +%s%N)"
)SH";
// $1 MiB of random bytes in four files.
constexpr const char* kImages = R"SH(#!/bin/sh
set -e
mkdir -p build_output
for part in 1 2 3 4; do head -c $(( $1 * 1048576 / 4 )) /dev/urandom > build_output/image-$part.bin; done
)SH";

rapidjson::Document call(int port, const std::string& method, const std::string& target,
                         const std::string& form = "") {
  // Sends a form only when one is given, and fails the whole benchmark unless the reply is a JSON
  // object whose code is 200; callers index the returned document's data.
  testsupport::Request r;
  r.method = method;
  r.target = target;
  if (!form.empty()) r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = form;
  const auto resp = testsupport::Fetch(static_cast<std::uint16_t>(port), r);
  rapidjson::Document doc;
  doc.Parse(resp.body.c_str());
  if (!doc.IsObject() || !doc.HasMember("code") || doc["code"].GetInt() != 200)
    Fail(method + " " + target + ": " + resp.body);
  return doc;
}

std::int64_t create(int port, const std::string& repo, const std::string& args) {
  // The arguments go into the form unencoded, so callers pass only digits or nothing; create(port,
  // "ticker", "50") posts repo=ticker&branch=main&commit=main&args=50 and returns data.id.
  return call(port, "POST", "/api/builds",
              "repo=" + repo + "&branch=main&commit=main&args=" + args)["data"]["id"]
      .GetInt64();
}

std::string statusOf(int port, std::int64_t id) {
  return call(port, "GET", "/api/builds/" + std::to_string(id))["data"]["status"].GetString();
}

bool isFinal(const std::string& s) {
  // The statuses after which a task changes no more; awaitStatus stops on any of them.
  return s == "success" || s == "failed" || s == "cancelled";
}

// Polls every `period` until the task is final (or, with running, running).
std::string awaitStatus(int port, std::int64_t id, std::chrono::milliseconds period, bool running = false) {
  // After ten minutes without a stopping status the benchmark fails and names the last status
  // seen.
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  for (;;) {
    const std::string s = statusOf(port, id);
    // With running set, a task that ends before it is seen running is returned as well, so callers
    // get either.
    if (isFinal(s) || (running && s == "running")) return s;
    if (Clock::now() > deadline) Fail("task " + std::to_string(id) + " stays " + s);
    std::this_thread::sleep_for(period);
  }
}

sys::Fd connectTo(int port) {
  sys::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect");
  return fd;
}

// A ?follow=1 client of task id on a connection of its own.
sys::Fd follow(int port, std::int64_t id) {
  sys::Fd fd = connectTo(port);
  const std::string req = testsupport::Get("/api/builds/" + std::to_string(id) + "/log?follow=1");
  // Sends the whole request in one call and reads nothing, so the caller reads the response from
  // its headers on; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
  if (::send(fd.Get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    Fail("send");
  return fd;
}

std::int64_t nowNs() {
  // Wall-clock nanoseconds since the epoch, the scale of the scripts' date +%s%N stamps, which a
  // steady clock could not be compared with.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time from each TS= line's stamp to the read that brought its end, in
// ms, until the stream ends.
std::vector<double> followLatencies(int port, std::int64_t id) {
  // seen keeps the whole response, headers and chunk framing included, and scanned marks the
  // newline after the last stamp parsed, so a TS= line split across two reads is measured once its
  // newline arrives, at the time of that read.
  sys::Fd fd = follow(port, id);
  std::string seen;
  std::size_t scanned = 0;
  std::vector<double> latencies;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    // End of stream or a read error ends the measurement with what was collected so far.
    if (n <= 0) break;
    const std::int64_t arrived = nowNs();
    seen.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at; (at = seen.find("TS=", scanned)) != std::string::npos;) {
      const auto end = seen.find('\n', at);
      if (end == std::string::npos) break;
      // The stamp is the digits after TS=; a stamp of S ns read at S + 12,500,000 ns gives 12.5
      // ms.
      latencies.push_back(static_cast<double>(arrived - std::stoll(seen.substr(at + 3, end - at - 3))) / 1e6);
      scanned = end;
    }
    if (seen.ends_with("0\r\n\r\n")) break;  // the stream's last chunk
  }
  return latencies;
}

long rssKiB(pid_t pid) {
  // Resident memory in kB as the kernel reports it; a missing line or a vanished process gives 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// Processor seconds a process has used, user and system.
double cpuSeconds(const std::string& pid) {
  // The stat line is read whole because the command name in parentheses may contain spaces;
  // counting starts after the last ')' and a space, at field 3.
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 are user and system time in clock ticks; 250 ticks at 100 per second make 2.5
  // s. "self" reaches this process through /proc/self.
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i >= 14) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The share of one processor the service and this program use over `span`.
struct Load {
  double service, bench;
};
Load loadOver(pid_t pid, std::chrono::seconds span) {
  // Percentages of one processor: 0.6 s of processor time over a 3 s span gives 20 %, and a
  // process busy on several threads can exceed 100 %.
  const double service = cpuSeconds(std::to_string(pid)), bench = cpuSeconds("self");
  std::this_thread::sleep_for(span);
  const double seconds = static_cast<double>(span.count());
  return {(cpuSeconds(std::to_string(pid)) - service) / seconds * 100,
          (cpuSeconds("self") - bench) / seconds * 100};
}

double wrkRps(int port, int seconds) {
  // Two threads and 50 connections on the version route; the figure is the number after
  // Requests/sec:, 13 characters in, and a failed run or a missing line fails the benchmark.
  auto r = run({"wrk", "-t2", "-c50", "-d" + std::to_string(seconds) + "s",
                "http://127.0.0.1:" + std::to_string(port) + "/api/version"});
  const auto at = r.out.find("Requests/sec:");
  if (!r.status.Success() || at == std::string::npos) Fail("wrk: " + r.err + r.out);
  return std::atof(r.out.c_str() + at + 13);
}

// Followers that read everything and keep nothing, on one thread waiting
// on one epoll set (so that the clients' side costs little beside the
// service).
class Followers {
 public:
  Followers(int port, const std::vector<std::int64_t>& ids, int n) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    // Follower i watches ids[i % ids.size()], so 1,000 followers of two builds make 500 each, and
    // ids must not be empty; the epoll data holds i, the index into fds_.
    for (int i = 0; i < n; ++i) {
      fds_.push_back(follow(port, ids[static_cast<std::size_t>(i) % ids.size()]));
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = static_cast<std::uint64_t>(i);
      ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fds_.back().Get(), &e);
    }
    // The thread starts only after every connection is registered, so drain never sees fds_
    // change.
    thread_ = std::thread([this] { drain(); });
  }
  ~Followers() {
    // drain notices stop_ within one 100 ms epoll timeout; the connections close only after the
    // join, when the members are destroyed.
    stop_ = true;
    thread_.join();
  }
  // How many have had some of their answer.
  int Answered() const { return answered_; }

 private:
  void drain() {
    // answered is touched only by this thread; Answered reads the atomic count it feeds.
    std::vector<bool> answered(fds_.size());
    std::vector<epoll_event> ready(256);
    char buf[65536];
    while (!stop_) {
      // Level-triggered with one read per report, so a connection with more unread data comes back
      // on the next wait; an error returns -1 and the loop below does nothing.
      const int n = ::epoll_wait(epoll_.Get(), ready.data(), static_cast<int>(ready.size()), 100);
      for (int k = 0; k < n; ++k) {
        const auto i = static_cast<std::size_t>(ready[static_cast<std::size_t>(k)].data.u64);
        // At end of stream or on an error the connection leaves the set, so it stops waking the
        // thread; it still counts as answered.
        if (::read(fds_[i].Get(), buf, sizeof buf) <= 0)
          ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fds_[i].Get(), nullptr);
        if (!answered[i]) answered[i] = true, ++answered_;
      }
    }
  }
  sys::Fd epoll_;
  std::vector<sys::Fd> fds_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> answered_ = 0;
  std::thread thread_;
};

struct Row {
  std::string measure, goal, figure;
};

std::string fmt(const char* f, double a, double b = 0, double c = 0) {
  // Every format gets three doubles whether it uses them or not, so it may hold at most three
  // floating conversions; output past 199 characters is cut.
  char out[200];
  std::snprintf(out, sizeof out, f, a, b, c);
  return out;
}

Row followLatency(int port, int lines) {
  const std::int64_t id = create(port, "ticker", std::to_string(lines));
  const auto latencies = followLatencies(port, id);
  if (static_cast<int>(latencies.size()) != lines)
    Fail("follow: " + std::to_string(latencies.size()) + " of " + std::to_string(lines) + " lines");
  // A sorted copy for the p90 and the max; with 50 lines the p90 is the value at index 45.
  auto sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  return {"a written line reaches a ?follow=1 client (" + std::to_string(lines) + " lines, 100 ms apart)",
          "median < 50 ms",
          fmt("median %.2f ms, p90 %.2f ms, max %.2f ms", Median(latencies), sorted[sorted.size() * 9 / 10],
              sorted.back())};
}

std::vector<Row> manyFollowers(int port, pid_t pid, int followers, int wrkSeconds) {
  // Two builds that run for the whole measurement, a line every 100 ms (of
  // two repositories: builds of one branch take turns).
  const std::vector<std::int64_t> ids = {create(port, "ticker", "100000"), create(port, "ticker2", "100000")};
  for (const auto id : ids) awaitStatus(port, id, std::chrono::milliseconds(20), true);
  wrkRps(port, 1);  // the server's pool and wrk's connections warmed up alike
  // The baseline memory and processor load are taken with both builds running and no follower
  // connected.
  const long rssBefore = rssKiB(pid);
  const Load idle = loadOver(pid, std::chrono::seconds(3));
  const double without = wrkRps(port, wrkSeconds);
  double with = 0;
  long rssWith = 0, rssAfterWrk = 0;
  Load followed{};
  {
    // The followers exist only in this block; leaving it joins their thread and closes every
    // connection before the second reference run.
    Followers held(port, ids, followers);
    // Up to 60 s for each follower to get its first bytes, then a second's pause before the
    // figures are taken.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (held.Answered() < followers && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (held.Answered() < followers) Fail("followers: " + std::to_string(held.Answered()) + " answered");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rssWith = rssKiB(pid);
    followed = loadOver(pid, std::chrono::seconds(3));
    with = wrkRps(port, wrkSeconds);
    rssAfterWrk = rssKiB(pid);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double withoutAgain = wrkRps(port, wrkSeconds);
  // Both builds are cancelled so their slots are free for the parts that follow.
  for (const auto id : ids) call(port, "POST", "/api/builds/" + std::to_string(id) + "/cancel");
  // The reference is the mean of the runs before and after: 20,000 and 18,000 req/s give 19,000,
  // and 17,100 with followers gives 0.90.
  const double reference = (without + withoutAgain) / 2;
  const std::string n = std::to_string(followers);
  // The memory growth counts the larger of the two readings taken with followers, before and after
  // wrk.
  return {
      {"service RSS with " + n + " followers of 2 running builds, over without", "< 64 MB",
       fmt("+%.1f MiB (%.1f MiB without, %.1f MiB with",
           static_cast<double>(std::max(rssWith, rssAfterWrk) - rssBefore) / 1024,
           static_cast<double>(rssBefore) / 1024, static_cast<double>(rssWith) / 1024) +
           fmt(", %.1f MiB after wrk with them)", static_cast<double>(rssAfterWrk) / 1024)},
      {"/api/version req/s with " + n + " followers / without (wrk -t2 -c50)", ">= 0.90",
       fmt("%.2f (%.0f with; %.0f and ", with / reference, with, without) +
           fmt("%.0f without, before and after)", withoutAgain)},
      {"processor share while the 2 builds write 10 lines/s each, without wrk", "report",
       fmt("service %.1f %% without followers, %.1f %% with them; their reader here %.1f %%", idle.service,
           followed.service, followed.bench)},
  };
}

// Wall time of `vornakectl build --wait` against the same build with a
// client polling every 5 ms, and the script's own run, medians in ms.
Row waitOverhead(int port, const std::string& ctl, int waits) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::vector<double> ctlMs, pollMs, scriptMs;
  for (int i = 0; i < waits; ++i) {
    auto t0 = Clock::now();
    // The time covers starting vornakectl, the build and its wait; the id is read from the start
    // of its output.
    const auto r = run({ctl, "--url", url, "build", "second", "main", "main", "--wait"});
    ctlMs.push_back(Ms(Clock::now() - t0));
    if (!r.status.Success()) Fail("vornakectl build --wait: " + r.err);
    const std::int64_t id = std::atoll(r.out.c_str());
    testsupport::Request logReq;
    logReq.target = "/api/builds/" + std::to_string(id) + "/log";
    const std::string log = testsupport::Fetch(static_cast<std::uint16_t>(port), logReq).body;
    // START= and END= are the script's own stamps; a difference of 1,003,000,000 ns gives 1003 ms,
    // the part of the wall time spent in the script itself.
    const auto start = log.find("START="), end = log.find("END=");
    if (start == std::string::npos || end == std::string::npos) Fail("no stamps in the log:\n" + log);
    scriptMs.push_back(
        static_cast<double>(std::stoll(log.substr(end + 4)) - std::stoll(log.substr(start + 6))) / 1e6);
    t0 = Clock::now();
    // The reference: the same build created through the API and polled every 5 ms until final.
    awaitStatus(port, create(port, "second", ""), std::chrono::milliseconds(5));
    pollMs.push_back(Ms(Clock::now() - t0));
  }
  // With medians of 1,080 and 1,010 ms the figure reads +70.0 ms.
  const double ctlMedian = Median(ctlMs), pollMedian = Median(pollMs);
  return {"`vornakectl build --wait` of a 1 s build over a client polling every 5 ms (medians of " +
              std::to_string(waits) + ")",
          "< 100 ms",
          fmt("+%.1f ms (%.1f against %.1f ms; ", ctlMedian - pollMedian, ctlMedian, pollMedian) +
              fmt("the script's own run %.1f ms)", Median(scriptMs))};
}

Row artifactSpeed(int port, const std::string& ctl, const fs::path& scratch, int mb, int reps) {
  // The build writes mb MiB of random bytes in four files; any status but success fails the
  // benchmark.
  const std::int64_t id = create(port, "images", std::to_string(mb));
  if (awaitStatus(port, id, std::chrono::milliseconds(100)) != "success") Fail("the image build failed");
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string task = url + "/api/builds/" + std::to_string(id) + "/artifacts";
  std::vector<std::string> curlArgs = {"curl", "-sS", "--fail"};
  const auto list = call(port, "GET", "/api/builds/" + std::to_string(id) + "/artifacts");
  // One curl process fetches every listed file, each with its own -o under scratch/curl.
  for (const auto& entry : list["data"].GetArray()) {
    const std::string path = entry["path"].GetString();
    curlArgs.insert(curlArgs.end(),
                    {"-o", (scratch / "curl" / path).string(), task + "/download?path=" + path});
  }
  std::vector<double> ours, theirs;
  // Empties and recreates the output directory before each run, so no run finds files from the one
  // before; the time includes starting the process.
  const auto timed = [](const std::vector<std::string>& argv, const fs::path& out) {
    fs::remove_all(out);
    fs::create_directories(out);
    const auto t0 = Clock::now();
    const auto r = run(argv);
    const double ms = Ms(Clock::now() - t0);
    if (!r.status.Success()) Fail(argv[0] + ": " + r.err);
    return ms;
  };
  for (int rep = 0; rep < reps; ++rep) {
    // Each runs first in every other repetition.
    const auto ctlRun = [&] {
      ours.push_back(
          timed({ctl, "--url", url, "artifacts", std::to_string(id), "-o", (scratch / "ctl").string()},
                scratch / "ctl"));
    };
    const auto curlRun = [&] { theirs.push_back(timed(curlArgs, scratch / "curl")); };
    // Even repetitions run vornakectl first, odd ones curl first.
    if (rep % 2 == 0) ctlRun(), curlRun();
    if (rep % 2 == 1) curlRun(), ctlRun();
  }
  // curlMs / ctlMs is vornakectl's speed over curl's: 1,024 MiB in 1,100 ms against 1,000 ms gives
  // 0.91, with 931 MiB/s against 1,024 MiB/s.
  const double ctlMs = Median(ours), curlMs = Median(theirs);
  const double mib = mb;
  return {
      "`vornakectl artifacts` of a " + std::to_string(mb) + " MiB build (4 files) / `curl -o` of them",
      ">= 0.9",
      fmt("%.2f (%.0f MiB/s against %.0f MiB/s", curlMs / ctlMs, mib / ctlMs * 1000, mib / curlMs * 1000) +
          fmt("; medians of %.0f)", reps)};
}

}  // namespace

int main() {
  ::setenv("VORNAKE_BINARY_DIR", VORNAKE_BUILD_DIR, 1);
  const std::string ctl = std::string(VORNAKE_BUILD_DIR) + "/src/vornakectl/vornakectl";
  const int followers = static_cast<int>(envLong("FOLLOWERS", 1000));
  const int lines = static_cast<int>(envLong("LINES", 50));
  const int waits = static_cast<int>(envLong("WAITS", 5));
  const int mb = static_cast<int>(envLong("ARTIFACT_MB", 1024));
  const int wrkSeconds = static_cast<int>(envLong("WRK_SECONDS", 5));
  const int reps = static_cast<int>(envLong("REPS", 3));
  // curl and wrk must be found by the shell's command -v, or the benchmark stops before any setup.
  for (const char* tool : {"curl", "wrk"})
    if (run({"sh", "-c", std::string("command -v ") + tool}).status.Success() == false)
      Fail(std::string("missing: ") + tool);

  testsupport::TempDir temp{"vornake-clients-bench"};
  const fs::path dir = temp.path();
  makeRepo(dir / "repos" / "ticker", kTicker);
  makeRepo(dir / "repos" / "ticker2", kTicker);
  makeRepo(dir / "repos" / "second", kSecond);
  makeRepo(dir / "repos" / "images", kImages);
  testsupport::Service service(dir, "repo: " + (dir / "repos").string() +
                                        "\nworkdir: " + (dir / "work").string() +
                                        "\nmax_concurrent_builds: 4\nmax_connections: 4096\n"
                                        "http:\n  max_connections_per_ip: 4096\n  idle_timeout: 10m\n");
  const int port = service.Port();

  // Progress goes to standard error, so standard output holds only the Markdown table.
  std::vector<Row> rows;
  std::fprintf(stderr, "-- follow latency\n");
  rows.push_back(followLatency(port, lines));
  std::fprintf(stderr, "-- %d followers\n", followers);
  for (auto& row : manyFollowers(port, service.Pid(), followers, wrkSeconds)) rows.push_back(std::move(row));
  std::fprintf(stderr, "-- vornakectl build --wait\n");
  rows.push_back(waitOverhead(port, ctl, waits));
  std::fprintf(stderr, "-- vornakectl artifacts\n");
  rows.push_back(artifactSpeed(port, ctl, dir / "downloads", mb, reps));

  std::printf("| measurement | goal | figure |\n|---|---|---|\n");
  for (const auto& r : rows)
    std::printf("| %s | %s | %s |\n", r.measure.c_str(), r.goal.c_str(), r.figure.c_str());
}
