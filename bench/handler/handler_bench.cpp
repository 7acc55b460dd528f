// The service's goals, measured through the real binary over loopback, each
// against a reference measured in the same run, in three repetitions whose
// order alternates (vornake first, then the reference first, ...):
//
//   - the task list over 100,000 builds: default page, repository, status and
//     repository+branch filters, page 4,000; reference: the same count and
//     page statements run straight on the database file;
//   - task creation (POST /api/builds) while three CPU-bound builds run;
//     references: one git start and one committed INSERT, the two things a
//     creation waits for;
//   - a 1 GiB artifact through /api/builds/{id}/artifacts/download against
//     nginx serving the same file (curl, one download each), with the
//     service's resident memory before and at its peak;
//   - a 1 KiB artifact through the same endpoint, the UI's 1 KiB file and
//     GET /api/version against nginx serving the same bytes (wrk requests/s);
//   - the 200 newest commits of a 10,000-commit branch against the same git
//     log run directly; a 200 MB build log (transfer rate, memory).
//
// It prints each repetition's figures, then one table of goals and ratios,
// and the query plans of the list's statements with and without the
// table's indexes.
//
//   handler_bench [path-to-vornake]    (default: the build tree's binary)
//
// SAMPLES (50) requests per latency figure, POSTS (100) creations per
// repetition, WRK_SECONDS (5) per wrk run, LOG_MB (200), ARTIFACT_MB (1024).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dyn/format.h"
#include "internal/db/db.h"
#include "proc/proc.h"
#include "sqon/sqlite/sqlite.h"
#include "sqon/sqon.h"
#include "support/http_client.h"
#include "support/service.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// An unset variable gives the fallback. A set value goes through atol, so a non-numeric value such
// as SAMPLES=abc becomes 0.
long envLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v ? std::atol(v) : fallback;
}

// Every failure in setup or measuring throws. main catches it, prints it, removes the temporary
// tree and returns 1.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// `in` is a descriptor to hand to the child as its stdin. The default -1 gives the null stream, so
// children get no terminal input.
proc::Result run(std::vector<std::string> argv, const std::string& cwd = "", int in = -1) {
  proc::SpawnOptions o;
  o.argv = std::move(argv);
  o.cwd = cwd;
  o.in = in >= 0 ? proc::Stream::Descriptor(in) : proc::Stream::Null();
  return proc::Run(std::move(o));
}

// Prepends "git -C dir". As a result, args[3] in the error message is the caller's first argument,
// e.g. "init".
void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  auto r = run(args);
  check(r.status.Success(), "git " + args[3] + ": " + r.err);
}

// Returns the first three fields of /proc/loadavg, the 1, 5 and 15 minute load averages. They show
// how busy the machine was at the start, in each repetition and at the end.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---- fixtures ----

// A branch main of n commits, made in one go by git fast-import.
void makeHistory(const fs::path& repo, int n) {
  fs::create_directories(repo);
  check(run({"git", "init", "-q", "-b", "main", repo.string()}).status.Success(), "git init");
  // The stream is written to a file beside the repository, handed to fast-import as stdin, and
  // removed afterwards.
  const fs::path stream = repo.parent_path() / "history.fi";
  {
    std::ofstream out(stream, std::ios::binary);
    for (int i = 1; i <= n; ++i) {
      const std::string msg = "commit " + std::to_string(i) + "\n";
      // These commits change no files and carry no from line. fast-import chains each one onto the
      // branch's current tip, 60 seconds apart.
      out << "commit refs/heads/main\ncommitter Bench <bench@example.invalid> " << (1600000000 + i * 60)
          << " +0000\ndata " << msg.size() << "\n"
          << msg << "\n";
    }
  }
  // Opened read-only and passed to the child as its stdin descriptor.
  proc::Fd in(::open(stream.c_str(), O_RDONLY));
  check(run({"git", "fast-import", "--quiet"}, repo.string(), in.Get()).status.Success(), "git fast-import");
  fs::remove(stream);
}

// The repository whose builds keep the processor busy: its script spins
// until it is cancelled (or, should the benchmark die, for ten minutes).
void makeBusyRepo(const fs::path& repo) {
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  // The shell counts to 200,000 again and again until 600 seconds have passed, so each build keeps
  // one processor busy. "echo spinning" is the marker StartBuilds waits for in the log.
  std::ofstream(repo / "mkimg.sh") << "#!/bin/sh\necho spinning\nend=$(($(date +%s) + 600))\n"
                                      "while [ \"$(date +%s)\" -lt \"$end\" ]; do\n"
                                      "  i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done\ndone\n";
  // Mode 0755 makes the script executable, and `git add` records it that way.
  fs::permissions(repo / "mkimg.sh", fs::perms(0755));
  git(repo, {"add", "."});
  // The identity is passed with -c because the private HOME configures no user name or e-mail.
  git(repo,
      {"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m", "spin"});
  // Three more branches at the same commit give three separate builds that can run together.
  for (const char* b : {"b1", "b2", "b3"}) git(repo, {"branch", b});
}

// The column list the direct reference and the plan printer use for the page statement.
constexpr const char* kListColumns =
    "SELECT id,repo,branch,commit_hash,commit_msg,args,memo,status,created_at,started_at,finished_at,"
    "artifact_dir,log_path FROM builds";

// 100,000 finished tasks over ten repositories and three branches, one a minute.
void fillTable(const fs::path& work, int rows) {
  // All rows go in one transaction and are committed once at the end.
  auto db = vornake::db::Open(work.string());
  auto [tx, err] = db->Begin();
  check(!err, "begin");
  const char* branches[] = {"main", "dev", "feature/x"};
  // Rows cycle through repo i%10, branch i%3, and every tenth row fails. For i = 13 that gives
  // repo3, dev, success. repo3 gets 10,000 rows, and repo3 with dev gets the 3,334 rows where i ≡
  // 13 (mod 30).
  for (int i = 0; i < rows; ++i) {
    const std::time_t t = 1577836800L + i * 60L;  // from 2020-01-01, one a minute
    std::tm tm{};
    // Converted in the local time zone, so created_at strings follow the machine's zone.
    localtime_r(&t, &tm);
    char created[32];
    std::strftime(created, sizeof created, "%Y-%m-%d %H:%M:%S", &tm);
    auto [res, e] = tx->Exec(
        "INSERT INTO "
        "builds(repo,branch,commit_hash,commit_msg,args,memo,status,created_at,started_at,finished_at,"
        "artifact_dir,log_path) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
        {dyn::Value("repo" + std::to_string(i % 10)), dyn::Value(branches[i % 3]), dyn::Value("abcdef1"),
         dyn::Value("subject " + std::to_string(i)), dyn::Value("--fast"), dyn::Value(""),
         dyn::Value(i % 10 == 0 ? "failed" : "success"), dyn::Value(created), dyn::Value(created),
         dyn::Value(created), dyn::Value(""), dyn::Value("logs/" + std::to_string(i) + ".log")});
    check(!e, "insert: " + e.Message());
  }
  check(!tx->Commit(), "commit");
}

// Opens its own connection to vornake.db and inserts one finished task for repository big, dated
// 2019, earlier than every filled row. Returns the new row's id.
std::int64_t insertTask(const fs::path& work, const std::string& logPath, const std::string& artifactDir) {
  auto db = sqon::sqlite::MustConnect((work / "vornake.db").string());
  return sqon::LastInsertId(
      sqon::Exec(*db,
                 "INSERT INTO builds(repo,branch,commit_hash,status,created_at,log_path,"
                 "artifact_dir) VALUES('big','main','abcdef1','success','2019-01-01 "
                 "00:00:00',?,?)",
                 logPath, artifactDir));
}

// Builds a chunk of numbered lines just over 1 MiB once, then writes it repeatedly. The last copy
// is cut down so the file holds exactly `bytes` bytes.
void writeLog(const fs::path& path, std::uint64_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  for (int i = 0; chunk.size() < (1 << 20); ++i)
    chunk += "step " + std::to_string(i) + ": compiling module\n";
  for (std::uint64_t written = 0; written < bytes; written += chunk.size()) {
    if (bytes - written < chunk.size()) chunk.resize(bytes - written);
    out << chunk;
  }
}

// The fixed seed gives the same bytes on every run. Each byte is the low 8 bits of one 32-bit
// draw.
void writeRandom(const fs::path& path, std::size_t bytes) {
  std::mt19937 gen(42);
  std::string data(bytes, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  std::ofstream(path, std::ios::binary) << data;
}

// Reads the whole file in 1 MiB blocks and discards them, pulling it into the page cache so no
// timed transfer pays for the disk. The gcount test also covers the final partial block.
void readOnce(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

// ---- measuring ----

struct Latency {
  // Both values are in milliseconds.
  double median = 0, p99 = 0;
};

// Times `once`, after `before` (not timed) each time when given.
Latency timeRepeated(int samples, const std::function<void()>& once,
                     const std::function<void()>& before = {}) {
  // Three untimed warm-up calls; `before` is not run for them.
  for (int i = 0; i < 3; ++i) once();
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    if (before) before();
    const auto t0 = Clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Takes the median and the p99 from the sorted times, the p99 at index min(n-1, n*99/100). With
  // 50 samples these are indexes 25 and 49, so the p99 is the slowest sample. With 200 samples the
  // p99 is index 198, the second slowest.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

std::function<void()> getter(std::uint16_t port, const std::string& target) {
  // One client per getter, kept alive by the closure, so all calls of the returned function share
  // it.
  auto client = std::make_shared<testsupport::Client>(port);
  return [client, target] {
    testsupport::Request req;
    req.target = target;
    auto resp = client->Do(req);
    check(resp.status == 200 && resp.body.find("\"code\": 200") != std::string::npos,
          target + ": " + resp.body);
  };
}

// The count and the page of the list, straight on the file.
std::function<void()> listStatements(sqon::Operator& db, const std::string& where, const sqon::Args& filter,
                                     std::int64_t offset) {
  // db is captured by reference, so the connection must outlive the closure. The closure runs the
  // count, then the 20-row page. LIMIT and OFFSET are appended after the filter values, and the
  // page's rows are fetched and dropped.
  return [&db, where, filter, offset] {
    sqon::QueryRow(db, "SELECT COUNT(*) FROM builds" + where, filter);
    sqon::Args page = filter;
    page.push_back(dyn::Value::OfInt64(20));
    page.push_back(dyn::Value::OfInt64(offset));
    sqon::FetchRow(
        sqon::Query(db, std::string(kListColumns) + where + " ORDER BY created_at DESC LIMIT ? OFFSET ?",
                    page),
        [](sqon::Record) { return true; });
  };
}

// Returns the number after "field:" in /proc/<pid>/status, which reports these sizes in kB.
// Returns -1 when the file cannot be read or has no such line.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Resets the peak resident size, so the next VmHWM reading covers what follows.
void resetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// One download by curl into /dev/null: MB/s.
double curlMBps(const std::string& url, std::uint64_t wantBytes) {
  // curl prints the status code, the bytes received and the rate in bytes per second. All three
  // must parse, the code must be 200 and the size must equal wantBytes, so a cut-short transfer
  // fails instead of reporting a rate.
  auto r =
      run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{speed_download}", url});
  check(r.status.Success(), "curl " + url + ": " + r.err);
  unsigned long long code = 0, size = 0;
  double speed = 0;
  check(std::sscanf(r.out.c_str(), "%llu %llu %lf", &code, &size, &speed) == 3 && code == 200 &&
            size == wantBytes,
        "curl " + url + ": " + r.out);
  // Converts bytes per second into decimal megabytes per second.
  return speed / 1e6;
}

// wrk's requests/s over `connections` (one thread each, at most two).
double wrkRps(const std::string& url, int seconds, int connections) {
  const int threads = std::min(connections, 2);
  auto r = run({"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(connections),
                "-d" + std::to_string(seconds) + "s", url});
  check(r.status.Success(), "wrk " + url + ": " + r.err);
  // The rate is read right after the 13-character "Requests/sec:" label.
  const auto at = r.out.find("Requests/sec:");
  check(at != std::string::npos, "wrk " + url + ": " + r.out);
  // A "Non-2xx" line in wrk's report means some answers were errors, and the run fails instead of
  // counting them.
  check(r.out.find("Non-2xx") == std::string::npos, "wrk " + url + ": error answers\n" + r.out);
  return std::atof(r.out.c_str() + at + 13);
}

// nginx, a master and two workers, serving root on a free port.
class Nginx {
 public:
  // `daemon off` keeps nginx in the foreground, so the spawned child is the master that the
  // destructor signals. The pid file, error log and every temporary path sit under dir.
  Nginx(const fs::path& dir, const fs::path& root) : port_(testsupport::FreePort()) {
    fs::create_directories(dir);
    const fs::path conf = dir / "nginx.conf";
    std::ofstream(conf) << dyn::Sprintf(
        "daemon off;\nworker_processes 2;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
        "events { worker_connections 1024; }\n"
        "http {\n  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n  keepalive_requests 100000000;\n"
        "  default_type application/octet-stream;\n"
        "  client_body_temp_path %s/body;\n  proxy_temp_path %s/proxy;\n  fastcgi_temp_path %s/fastcgi;\n"
        "  uwsgi_temp_path %s/uwsgi;\n  scgi_temp_path %s/scgi;\n"
        "  server { listen 127.0.0.1:%d; root %s; }\n}\n",
        dir.string(), dir.string(), dir.string(), dir.string(), dir.string(), dir.string(), dir.string(),
        port_, root.string());
    proc::SpawnOptions o;
    o.argv = {"nginx", "-c", conf.string(), "-p", dir.string()};
    o.in = proc::Stream::Null();
    auto [child, err] = proc::Spawn(o);
    check(!err, "nginx: " + err.Message());
    child_ = std::move(child);
    // Polls every 20 ms, for at most 10 seconds, until the port accepts connections.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!testsupport::PortAccepts(port_)) {
      check(Clock::now() < deadline, "nginx did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Nginx() {
    // The master ends its workers on SIGQUIT/SIGTERM; SIGKILL would leave them.
    child_.Kill(SIGTERM);
    child_.Wait();
  }
  int Port() const { return port_; }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int port_;
  proc::Child child_;
};

// ---- the three running builds and the creations beside them ----

class Creations {
 public:
  // db_ is a reference, so the connection passed in must outlive this object.
  Creations(std::uint16_t port, sqon::Operator& db) : client_(port), db_(db) {}
  ~Creations() {
    try {
      stop();
    } catch (const std::exception&) {
      // The service is gone: its builds end with their ten-minute limit.
    }
  }

  // Starts one build on each of b1, b2, b3 and waits until all three spin.
  void StartBuilds() {
    for (const char* b : {"b1", "b2", "b3"}) builds_.push_back(create(b));
    // A build counts as started only when its row says running and its log holds "spinning",
    // meaning the script itself runs. A failed row aborts with the log text. All three builds
    // share one 60-second deadline.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (auto id : builds_) {
      for (;;) {
        auto row = sqon::QueryRow(db_, "SELECT status, log_path FROM builds WHERE id=?", id);
        // The log is read from logDir_/<id>.log, so SetLogDir must be called before StartBuilds.
        std::ifstream log(logDir_ / (std::to_string(id) + ".log"));
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        if (row && row->Str("status") == "running" && text.find("spinning") != std::string::npos) break;
        check(row && row->Str("status") != "failed", "build " + std::to_string(id) + " failed:\n" + text);
        check(Clock::now() < deadline, "the builds did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  // Median and p99 of n creations of tasks that wait behind the builds.
  Latency Measure(int n) {
    // Each new id goes into queued_ so stop can cancel it. With max_concurrent_builds 3 and the
    // three spinning builds running, these tasks wait.
    return timeRepeated(n, [&] { queued_.push_back(create("main")); });
  }

  // Cancels the waiting tasks first, so that no freed slot starts one.
  void stop() {
    for (auto id : queued_) cancel(id);
    for (auto id : builds_) cancel(id);
    // Clearing the lists makes a second stop, such as the destructor's after main's call, send
    // nothing.
    queued_.clear();
    builds_.clear();
  }

  void SetLogDir(fs::path dir) { logDir_ = std::move(dir); }

 private:
  std::int64_t create(const std::string& branch) {
    testsupport::Request req;
    req.method = "POST";
    req.target = "/api/builds";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // Always repository fw at commit main, with branch b1..b3 for the busy builds or main for the
    // measured creations.
    req.body = "repo=fw&branch=" + branch + "&commit=main&memo=bench";
    auto resp = client_.Do(req);
    const auto at = resp.body.find("\"id\": ");
    check(resp.status == 200 && at != std::string::npos, "create: " + resp.body);
    // The id is parsed right after the 6-character "\"id\": ". atoll stops at the first non-digit.
    return std::atoll(resp.body.c_str() + at + 6);
  }
  void cancel(std::int64_t id) {
    testsupport::Request req;
    req.method = "POST";
    req.target = "/api/builds/" + std::to_string(id) + "/cancel";
    // The answer is ignored, so a cancel that fails does not end the run.
    client_.Do(req);
  }

  testsupport::Client client_;
  sqon::Operator& db_;
  fs::path logDir_;
  std::vector<std::int64_t> builds_, queued_;
};

// ---- reporting ----

struct Metric {
  std::string name, goal, unit;
  std::vector<double> values;  // one per repetition
};

class Table {
 public:
  // Metrics are matched by name. The first repetition creates the row, and later ones append to
  // it, so values line up as rep 1, 2, 3. Goal and unit come from the first call.
  void Add(const std::string& name, const std::string& goal, const std::string& unit, double value) {
    for (auto& m : metrics_) {
      if (m.name == name) {
        m.values.push_back(value);
        return;
      }
    }
    metrics_.push_back({name, goal, unit, {value}});
  }
  void Print() const {
    std::printf("\n%-52s %-10s %9s %9s %9s\n", "measurement", "goal", "rep 1", "rep 2", "rep 3");
    for (const auto& m : metrics_) {
      // The unit, when given, is appended to the name after a comma.
      std::printf("%-52s %-10s", (m.name + (m.unit.empty() ? "" : ", " + m.unit)).c_str(), m.goal.c_str());
      for (double v : m.values) std::printf(" %9.2f", v);
      std::printf("\n");
    }
  }

 private:
  std::vector<Metric> metrics_;
};

void printLatency(const char* what, Latency l) {
  std::printf("  %-62s median %8.2f ms   p99 %8.2f ms\n", what, l.median, l.p99);
}

// Runs ours and the reference, ours first in odd repetitions.
void alternate(int rep, const std::function<void()>& ours, const std::function<void()>& reference) {
  if (rep % 2 == 1) {
    ours();
    reference();
  } else {
    reference();
    ours();
  }
}

// `query` is what the service receives. `where` and `filter` are the equivalent SQL and values for
// the direct reference. Page 4,000 is offset (4000-1)*20 = 79,980.
struct ListCase {
  std::string label, query, where;
  sqon::Args filter;
  std::int64_t offset = 0;
  std::string goal;
};

const std::vector<ListCase>& listCases() {
  static const std::vector<ListCase> cases = {
      {"default page", "", "", {}, 0, "< 5"},
      {"repo filter", "?repo=repo3", " WHERE repo=?", {dyn::Value("repo3")}, 0, "< 5"},
      // Nine rows in ten: the count walks 90,000 index entries.
      {"status filter", "?status=success", " WHERE status=?", {dyn::Value("success")}, 0, "< 5"},
      {"repo+branch filter",
       "?repo=repo3&branch=dev",
       " WHERE repo=? AND branch=?",
       {dyn::Value("repo3"), dyn::Value("dev")},
       0,
       "report"},
      {"page 4,000", "?page=4000", "", {}, 79980, "report"},
  };
  return cases;
}

// The plan of each list statement, and its time straight on the file.
void printPlans(const char* title, sqon::Operator& db, int samples) {
  std::printf("\n-- query plans, %s\n", title);
  for (const auto& c : listCases()) {
    for (const std::string& sql :
         {"SELECT COUNT(*) FROM builds" + c.where,
          std::string(kListColumns) + c.where + " ORDER BY created_at DESC LIMIT ? OFFSET ?"}) {
      sqon::Args args = c.filter;
      // Only the page statement takes LIMIT and OFFSET values.
      if (sql.find("LIMIT") != std::string::npos) {
        args.push_back(dyn::Value::OfInt64(20));
        args.push_back(dyn::Value::OfInt64(c.offset));
      }
      std::string plan;
      sqon::FetchRow(sqon::Query(db, "EXPLAIN QUERY PLAN " + sql, args), [&](sqon::Record r) {
        // Joins the detail column of each plan row with "; " onto one line.
        plan += (plan.empty() ? "" : "; ") + r.Str("detail");
        return true;
      });
      const bool count = sql.starts_with("SELECT COUNT");
      std::printf("  %-18s %-5s %s\n", c.label.c_str(), count ? "count" : "page", plan.c_str());
    }
    // Times both statements together on the given connection.
    const auto l = timeRepeated(samples, listStatements(db, c.where, c.filter, c.offset));
    std::printf("  %-18s both statements: median %.2f ms\n", c.label.c_str(), l.median);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Climbs three directories up from the given binary. For example, /build/a/b/vornake gives
  // VORNAKE_BINARY_DIR=/build.
  if (argc > 1)
    setenv("VORNAKE_BINARY_DIR", fs::path(argv[1]).parent_path().parent_path().parent_path().c_str(), 1);
  // Without an argument, a value already set in the environment wins; otherwise the build tree's
  // directory is used.
  if (!std::getenv("VORNAKE_BINARY_DIR")) setenv("VORNAKE_BINARY_DIR", VORNAKE_BUILD_DIR, 1);
  const int samples = static_cast<int>(envLong("SAMPLES", 50));
  const int posts = static_cast<int>(envLong("POSTS", 100));
  const int wrkSeconds = static_cast<int>(envLong("WRK_SECONDS", 5));
  // LOG_MB counts decimal megabytes. ARTIFACT_MB counts MiB through the shift: 1024 gives
  // 1,073,741,824 bytes.
  const std::uint64_t logBytes = static_cast<std::uint64_t>(envLong("LOG_MB", 200)) * 1000 * 1000;
  const std::uint64_t artifactBytes = static_cast<std::uint64_t>(envLong("ARTIFACT_MB", 1024)) << 20;

  // The pid in the name keeps concurrent runs apart, and remove_all clears a leftover tree of the
  // same name.
  const fs::path dir = fs::temp_directory_path() / ("vornake-handler-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // nginx's workers may run as another user: let them read the tree.
  fs::permissions(dir, fs::perms(0755));

  try {
    // Checks through `sh -c "command -v"` that each tool is on PATH before any fixture is built.
    for (const char* tool : {"curl", "wrk", "nginx"})
      check(run({"sh", "-c", std::string("command -v ") + tool}).status.Success(),
            std::string("missing: ") + tool);
    std::printf("load average at start: %s\n", loadAverage().c_str());
    std::printf(
        "preparing: 10,000-commit history, 1,000 repositories, 100,000 tasks, %llu MB log, %llu MiB "
        "artifact\n",
        static_cast<unsigned long long>(logBytes / 1000000),
        static_cast<unsigned long long>(artifactBytes >> 20));
    std::fflush(stdout);
    const fs::path repos = dir / "repos", work = dir / "work", ui = dir / "ui", www = dir / "www";
    makeHistory(repos / "big", 10000);
    makeBusyRepo(repos / "fw");
    // 998 directories holding only .git, plus big and fw, make 1,000 repositories under repos.
    for (int i = 0; i < 998; ++i) fs::create_directories(repos / dyn::Sprintf("r%04d", i) / ".git");
    fs::create_directories(work);
    fillTable(work, 100000);

    writeLog(work / "logs" / "big.log", logBytes);
    const fs::path artifactDir = work / "artifacts" / "big" / "main" / "201901010000_abcdef1";
    fs::create_directories(artifactDir);
    // Sparse: both servers read the same cached zero pages; the serving path is compared.
    std::ofstream(artifactDir / "image.bin").close();
    // Extends the empty file to artifactBytes as a hole, so nothing is written to disk.
    fs::resize_file(artifactDir / "image.bin", artifactBytes);
    writeRandom(artifactDir / "small.bin", 1024);
    fs::create_directories(ui);
    std::ofstream(ui / "index.html") << "<!doctype html><title>bench</title>\n";
    writeRandom(ui / "1k.bin", 1024);
    fs::create_directories(www);
    // Hard links give nginx the very same files, in the same tree, so both servers read identical
    // bytes.
    fs::create_hard_link(artifactDir / "image.bin", www / "image.bin");
    fs::create_hard_link(artifactDir / "small.bin", www / "small.bin");
    fs::create_hard_link(ui / "1k.bin", www / "1k.bin");
    readOnce(artifactDir / "image.bin");
    readOnce(work / "logs" / "big.log");
    // Two extra tasks: one whose log is the big file, one whose artifact directory holds image.bin
    // and small.bin. Both paths are relative to work.
    const auto logTask = insertTask(work, "logs/big.log", "");
    const auto artifactTask = insertTask(work, "", "artifacts/big/main/201901010000_abcdef1");

    // max_concurrent_builds 3 lets the three spinning builds fill every build slot.
    testsupport::Service service(
        dir, "repo: " + repos.string() + "\nworkdir: " + work.string() + "\nui: " + ui.string() +
                 "\nmax_concurrent_builds: 3\nlogging:\n  path: " + (dir / "servicelog").string() + "\n");
    const auto port = static_cast<std::uint16_t>(service.Port());
    const pid_t pid = service.Pid();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    {
      testsupport::Client c(port);
      testsupport::Request req;
      req.target = "/api/version";
      // nginx's version.json is the service's own /api/version answer, so both servers send the
      // same body.
      std::ofstream(www / "version.json", std::ios::binary) << c.Do(req).body;
    }
    Nginx nginx(dir / "nginx", www);
    auto direct = sqon::sqlite::MustConnect((work / "vornake.db").string());
    Creations creations(port, *direct);
    creations.SetLogDir(work / "logs");
    // The prefix of the download URL; the file name is appended after path=.
    const std::string download = "/api/builds/" + std::to_string(artifactTask) + "/artifacts/download?path=";

    Table table;
    for (int rep = 1; rep <= 3; ++rep) {
      std::printf("\n== repetition %d (%s first), load average %s\n", rep, rep % 2 ? "vornake" : "reference",
                  loadAverage().c_str());
      std::printf("-- task list, 100,000 rows (%d requests each)\n", samples);
      for (const auto& c : listCases()) {
        Latency ours, ref;
        alternate(
            rep, [&] { ours = timeRepeated(samples, getter(port, "/api/builds" + c.query)); },
            [&] { ref = timeRepeated(samples, listStatements(*direct, c.where, c.filter, c.offset)); });
        printLatency(("GET /api/builds" + c.query).c_str(), ours);
        printLatency("  the same statements run directly", ref);
        table.Add("GET /api/builds, " + c.label, c.goal, "median ms", ours.median);
      }
      {
        // The service counts a list again after any write it made: a task
        // deleted through the API before each request makes every count a
        // fresh one, as while builds start and end.
        testsupport::Client deleter(port);
        const auto writeThroughService = [&] {
          // The row is inserted straight into the file, then deleted through the API, so the write
          // that forces a recount is one the service made.
          const std::int64_t id = sqon::LastInsertId(
              sqon::Exec(*direct,
                         "INSERT INTO builds(repo,branch,commit_hash,status,created_at) "
                         "VALUES('bench','main','abcdef1','cancelled','2018-01-01 00:00:00')"));
          testsupport::Request req;
          req.method = "DELETE";
          req.target = "/api/builds/" + std::to_string(id);
          check(deleter.Do(req).status == 200, "DELETE " + req.target);
        };
        const Latency fresh =
            timeRepeated(samples, getter(port, "/api/builds?status=success"), writeThroughService);
        printLatency("GET /api/builds?status=success, each after a write", fresh);
        table.Add("GET /api/builds, status filter after a write", "report", "median ms", fresh.median);
      }

      std::printf("-- task creation while three builds run (%d creations)\n", posts);
      // The builds are started again in every repetition, because stop below cancels them each
      // time.
      creations.StartBuilds();
      Latency create, gitRef, insertRef;
      alternate(
          rep, [&] { create = creations.Measure(posts); },
          [&] {
            // `git branch` in fw stands for the one git start a creation needs.
            gitRef = timeRepeated(samples, [&] {
              check(run({"git", "branch", "--format=%(refname:short)"}, (repos / "fw").string())
                        .status.Success(),
                    "git branch");
            });
            insertRef = timeRepeated(samples, [&] {
              sqon::Exec(*direct,
                         "INSERT INTO builds(repo,branch,commit_hash,status,created_at) "
                         "VALUES('bench','main','abcdef1','cancelled','2018-01-01 00:00:00')");
            });
          });
      // Cancels the queued tasks, then the builds, before the downloads, so the following
      // measurements do not run beside the spinning scripts.
      creations.stop();
      printLatency("POST /api/builds", create);
      printLatency("  git branch run directly (one git start)", gitRef);
      printLatency("  INSERT with its commit run directly", insertRef);
      table.Add("POST /api/builds while three builds run", "< 20", "median ms", create.median);
      table.Add("  reference: one git start", "", "median ms", gitRef.median);
      table.Add("  reference: one committed INSERT", "", "median ms", insertRef.median);

      std::printf("-- artifact download, %llu MiB, curl, against nginx\n",
                  static_cast<unsigned long long>(artifactBytes >> 20));
      double ours = 0, theirs = 0;
      long before = 0, peak = 0;
      alternate(
          rep,
          [&] {
            // Records resident size, resets the peak, downloads, then reads the peak. The
            // difference is reported as growth during the download.
            before = statusKiB(pid, "VmRSS");
            resetPeak(pid);
            ours = curlMBps(base + download + "image.bin", artifactBytes);
            peak = statusKiB(pid, "VmHWM");
          },
          [&] { theirs = curlMBps(nginx.URL("/image.bin"), artifactBytes); });
      std::printf("  vornake %8.0f MB/s   nginx %8.0f MB/s   RSS before %ld KiB, peak %ld KiB\n", ours,
                  theirs, before, peak);
      // The ratio of the service's rate to nginx's; above 1 means the service was faster.
      table.Add("1 GiB download vornake/nginx", ">= 0.9", "rate ratio", ours / theirs);
      table.Add("  service RSS growth while downloading", "flat", "KiB", static_cast<double>(peak - before));

      std::printf("-- small answers against nginx (wrk -d%ds at 1, 4 and 50 connections)\n", wrkSeconds);
      // Each pair is a service path and the nginx path of the same bytes.
      const std::pair<std::string, std::string> small[] = {
          {download + "small.bin", "/small.bin"}, {"/1k.bin", "/1k.bin"}, {"/api/version", "/version.json"}};
      const char* names[] = {"1 KiB artifact download", "UI 1 KiB file", "GET /api/version"};
      // Three connection counts times three targets give nine wrk pairs per repetition. With the
      // default 5 seconds, that is 90 seconds of wrk per repetition.
      for (int connections : {1, 4, 50}) {
        for (int i = 0; i < 3; ++i) {
          double o = 0, t = 0;
          alternate(
              rep, [&] { o = wrkRps(base + small[i].first, wrkSeconds, connections); },
              [&] { t = wrkRps(nginx.URL(small[i].second), wrkSeconds, connections); });
          const std::string name = dyn::Sprintf("%s, %d conn.", names[i], connections);
          std::printf("  %-34s vornake %9.0f req/s   nginx %9.0f req/s\n", name.c_str(), o, t);
          table.Add(name + " vornake/nginx", ">= 1.0", "req/s ratio", o / t);
        }
      }

      std::printf("-- git\n");
      Latency commits, gitLog;
      alternate(
          rep,
          [&] { commits = timeRepeated(samples, getter(port, "/api/repos/big/branches/main?count=200")); },
          [&] {
            gitLog = timeRepeated(samples, [&] {
              auto r = run({"git", "log", "-n200", "--pretty=format:%h%x1f%s%x1f%cd",
                            "--date=format:%Y-%m-%d %H:%M:%S", "main", "--"},
                           (repos / "big").string());
              check(r.status.Success(), "git log");
            });
          });
      printLatency("GET /api/repos/big/branches/main?count=200", commits);
      printLatency("  git log -n200 run directly", gitLog);
      // nginx's git log time over the service's. Above 1 means the service answered faster than
      // the bare git log.
      table.Add("commits vornake/git log", "no regress", "latency ratio", gitLog.median / commits.median);

      std::printf("-- build log, %llu MB\n", static_cast<unsigned long long>(logBytes / 1000000));
      // The build log is measured only through the service, with no reference and no alternation.
      before = statusKiB(pid, "VmRSS");
      resetPeak(pid);
      const double logRate = curlMBps(base + "/api/builds/" + std::to_string(logTask) + "/log", logBytes);
      peak = statusKiB(pid, "VmHWM");
      std::printf("  %8.0f MB/s   RSS before %ld KiB, peak %ld KiB\n", logRate, before, peak);
      table.Add("build log transfer", "report", "MB/s", logRate);
    }
    std::printf("\nload average at the end: %s\n", loadAverage().c_str());
    std::printf("ratios: vornake's rate / the reference's (latency: the reference's time / vornake's)\n");
    table.Print();

    // The plans, on the service's table and on a copy without its indexes.
    const fs::path bare = dir / "bare.db";
    // VACUUM INTO writes a copy of the whole database to bare.db, so the indexes can be dropped
    // without touching the service's file.
    sqon::Exec(*direct, "VACUUM INTO ?", bare.string());
    auto old = sqon::sqlite::MustConnect(bare.string());
    sqon::Records indexes;
    // `sql IS NOT NULL` skips SQLite's automatic indexes, which cannot be dropped.
    sqon::FetchRow(sqon::Query(*old, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
                   [&](sqon::Record r) {
                     indexes.push_back(std::move(r));
                     return true;
                   });
    for (const auto& i : indexes) sqon::Exec(*old, "DROP INDEX " + i.Str("name"));
    printPlans("the table as the service opens it", *direct, samples);
    // Only 5 samples here instead of SAMPLES.
    printPlans("the same rows without the indexes", *old, 5);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "handler_bench: %s\n", e.what());
    // The temporary tree is removed on failure as well as on success.
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
