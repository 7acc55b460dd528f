// Measures the service's endpoints through the real binary over loopback:
//
//   - the task list with 100,000 rows: the default page, a repository filter
//     and page 4,000 (median and p99 latency);
//   - a 200 MB build log: transfer rate and the service's resident memory
//     before and at its peak while serving;
//   - a 1 GiB artifact download against nginx serving the same file: transfer
//     rates, their ratio, and each server's peak resident memory;
//   - the 200 newest commits of a 10,000-commit branch against the same
//     git log run directly, and the listing of 1,000 repositories.
//
//   handler_bench [path-to-vornake]    (default: the build tree's binary)
//
// LOG_MB and ARTIFACT_MB change the file sizes; SAMPLES the requests per
// latency figure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

long envLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v ? std::atol(v) : fallback;
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

proc::Result run(std::vector<std::string> argv, const std::string& cwd = "", int in = -1) {
  proc::SpawnOptions o;
  o.argv = std::move(argv);
  o.cwd = cwd;
  o.in = in >= 0 ? proc::Stream::Descriptor(in) : proc::Stream::Null();
  return proc::Run(std::move(o));
}

// A branch main of n commits, made in one go by git fast-import.
void makeHistory(const fs::path& repo, int n) {
  fs::create_directories(repo);
  check(run({"git", "init", "-q", "-b", "main", repo.string()}).status.Success(), "git init");
  const fs::path stream = repo.parent_path() / "history.fi";
  {
    std::ofstream out(stream, std::ios::binary);
    for (int i = 1; i <= n; ++i) {
      const std::string msg = "commit " + std::to_string(i) + "\n";
      out << "commit refs/heads/main\ncommitter Bench <bench@example.invalid> " << (1600000000 + i * 60)
          << " +0000\ndata " << msg.size() << "\n"
          << msg << "\n";
    }
  }
  proc::Fd in(::open(stream.c_str(), O_RDONLY));
  check(run({"git", "fast-import", "--quiet"}, repo.string(), in.Get()).status.Success(), "git fast-import");
  fs::remove(stream);
}

// 100,000 finished tasks over ten repositories and three branches, one a minute.
void fillTable(const fs::path& work, int rows) {
  auto db = vornake::db::Open(work.string());
  auto [tx, err] = db->Begin();
  check(!err, "begin");
  const char* branches[] = {"main", "dev", "feature/x"};
  for (int i = 0; i < rows; ++i) {
    const long t = 1577836800L + i * 60L;  // from 2020-01-01, one a minute
    std::time_t tt = t;
    std::tm tm{};
    localtime_r(&tt, &tm);
    char created[32];
    std::strftime(created, sizeof created, "%Y-%m-%d %H:%M:%S", &tm);
    auto [res, e] = tx->Exec(
        "INSERT INTO "
        "builds(repo,branch,commit_hash,commit_msg,args,memo,status,created_at,started_at,finished_at,"
        "artifact_dir,log_path) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
        {dyn::Value("repo" + std::to_string(i % 10)), dyn::Value(branches[i % 3]), dyn::Value("abcdef1"),
         dyn::Value("subject " + std::to_string(i)), dyn::Value("--fast"), dyn::Value(""),
         dyn::Value("success"), dyn::Value(created), dyn::Value(created), dyn::Value(created), dyn::Value(""),
         dyn::Value("logs/" + std::to_string(i) + ".log")});
    check(!e, "insert: " + e.Message());
  }
  check(!tx->Commit(), "commit");
}

std::int64_t insertTask(const fs::path& work, const std::string& logPath, const std::string& artifactDir) {
  auto db = sqon::sqlite::MustConnect((work / "vornake.db").string());
  auto [res, err] = db->Exec(
      "INSERT INTO builds(repo,branch,commit_hash,status,created_at,log_path,artifact_dir) "
      "VALUES('big','main','abcdef1','success','2019-01-01 00:00:00',?,?)",
      {dyn::Value(logPath), dyn::Value(artifactDir)});
  check(!err, "insert task");
  return res.lastInsertId;
}

struct Percentiles {
  double median = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

Percentiles timeRepeated(int samples, const std::function<void()>& once) {
  for (int i = 0; i < 3; ++i) once();
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    const auto t0 = Clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return percentiles(std::move(ms));
}

Percentiles timeRequests(std::uint16_t port, const std::string& target, int samples) {
  testsupport::Client client(port);
  testsupport::Request req;
  req.target = target;
  return timeRepeated(samples, [&] {
    auto resp = client.Do(req);
    check(resp.status == 200 && resp.body.find("\"code\": 200") != std::string::npos,
          target + ": " + resp.body);
  });
}

// Downloads a target over a fresh connection, discarding the body as it
// arrives, so that the client's own memory stays out of the picture.
struct Transfer {
  std::uint64_t bytes = 0;
  double seconds = 0;
  double MBps() const { return bytes / seconds / 1e6; }
};

Transfer download(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  const auto t0 = Clock::now();
  check(::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()), "send");
  std::vector<char> buf(1 << 20);
  std::string head;
  Transfer t;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (head.size() < 4 || head.find("\r\n\r\n") == std::string::npos) {
      head.append(buf.data(), static_cast<std::size_t>(n));
      if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) t.bytes += head.size() - end - 4;
      continue;
    }
    t.bytes += static_cast<std::uint64_t>(n);
  }
  t.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  check(head.starts_with("HTTP/1.1 200"), target + ": " + head.substr(0, head.find("\r\n")));
  return t;
}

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

struct Served {
  Transfer best;
  long rssBeforeKiB = 0;
  long peakKiB = 0;
};

Served serveRepeated(pid_t pid, int port, const std::string& target, int times) {
  Served s;
  s.rssBeforeKiB = statusKiB(pid, "VmRSS");
  resetPeak(pid);
  for (int i = 0; i < times; ++i) {
    Transfer t = download(port, target);
    if (s.best.seconds == 0 || t.seconds < s.best.seconds) s.best = t;
  }
  s.peakKiB = statusKiB(pid, "VmHWM");
  return s;
}

// nginx in one foreground process serving root on a free port.
class Nginx {
 public:
  Nginx(const fs::path& dir, const fs::path& root) : port_(testsupport::FreePort()) {
    fs::create_directories(dir);
    const fs::path conf = dir / "nginx.conf";
    std::ofstream(conf) << dyn::Sprintf(
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
        "events { worker_connections 64; }\n"
        "http {\n  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n  default_type "
        "application/octet-stream;\n"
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
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!testsupport::PortAccepts(port_)) {
      check(Clock::now() < deadline, "nginx did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Nginx() {
    child_.Kill(SIGKILL);
    child_.Wait();
  }
  int Port() const { return port_; }
  pid_t Pid() const { return child_.Pid(); }

 private:
  int port_;
  proc::Child child_;
};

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

void readOnce(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

void printLatency(const char* what, Percentiles p) {
  std::printf("%-58s median %8.2f ms   p99 %8.2f ms\n", what, p.median, p.p99);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1)
    setenv("VORNAKE_BINARY_DIR", fs::path(argv[1]).parent_path().parent_path().parent_path().c_str(), 1);
  if (!std::getenv("VORNAKE_BINARY_DIR")) setenv("VORNAKE_BINARY_DIR", VORNAKE_BUILD_DIR, 1);
  const int samples = static_cast<int>(envLong("SAMPLES", 50));
  const std::uint64_t logBytes = static_cast<std::uint64_t>(envLong("LOG_MB", 200)) * 1000 * 1000;
  const std::uint64_t artifactBytes = static_cast<std::uint64_t>(envLong("ARTIFACT_MB", 1024)) << 20;

  const fs::path dir = fs::temp_directory_path() / ("vornake-handler-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // nginx's worker may run as another user: let it read the tree.
  fs::permissions(dir, fs::perms(0755));

  try {
    std::printf(
        "preparing: 10,000-commit history, 1,000 repositories, 100,000 tasks, %llu MB log, %llu MiB "
        "artifact\n",
        static_cast<unsigned long long>(logBytes / 1000000),
        static_cast<unsigned long long>(artifactBytes >> 20));
    std::fflush(stdout);
    const fs::path repos = dir / "repos", work = dir / "work";
    makeHistory(repos / "big", 10000);
    for (int i = 0; i < 999; ++i) fs::create_directories(repos / dyn::Sprintf("r%04d", i) / ".git");
    fs::create_directories(work);
    fillTable(work, 100000);

    writeLog(work / "logs" / "big.log", logBytes);
    const fs::path artifactDir = work / "artifacts" / "big" / "main" / "201901010000_abcdef1";
    fs::create_directories(artifactDir);
    // Sparse: both servers read the same cached zero pages; the serving path is compared.
    std::ofstream(artifactDir / "image.bin").close();
    fs::resize_file(artifactDir / "image.bin", artifactBytes);
    readOnce(artifactDir / "image.bin");
    readOnce(work / "logs" / "big.log");
    const auto logTask = insertTask(work, "logs/big.log", "");
    const auto artifactTask = insertTask(work, "", "artifacts/big/main/201901010000_abcdef1");

    testsupport::Service service(dir, "repo: " + repos.string() + "\nworkdir: " + work.string() +
                                          "\nlogging:\n  path: " + (dir / "servicelog").string() + "\n");
    const auto port = static_cast<std::uint16_t>(service.Port());

    std::printf("\n-- task list, 100,000 rows (%d requests each)\n", samples);
    printLatency("GET /api/builds", timeRequests(port, "/api/builds", samples));
    printLatency("GET /api/builds?repo=repo3", timeRequests(port, "/api/builds?repo=repo3", samples));
    printLatency("GET /api/builds?page=4000", timeRequests(port, "/api/builds?page=4000", samples));

    // The same two statements straight on the database file, for reference.
    auto direct = sqon::sqlite::MustConnect((work / "vornake.db").string());
    const auto statements = [&](const std::string& where, const sqon::Args& filter, std::int64_t offset) {
      return [&, where, filter, offset] {
        auto count = sqon::QueryRow(*direct, "SELECT COUNT(*) AS n FROM builds" + where, filter);
        sqon::Args page = filter;
        page.push_back(dyn::Value::OfInt64(20));
        page.push_back(dyn::Value::OfInt64(offset));
        auto rows =
            sqon::Query(*direct,
                        "SELECT id,repo,branch,commit_hash,commit_msg,args,memo,status,created_at,started_at,"
                        "finished_at,artifact_dir,log_path FROM builds" +
                            where + " ORDER BY created_at DESC LIMIT ? OFFSET ?",
                        page);
        sqon::FetchRow(rows, [](sqon::Record) { return true; });
      };
    };
    printLatency("  same statements run directly", timeRepeated(samples, statements("", {}, 0)));
    printLatency("  same statements run directly, repo filter",
                 timeRepeated(samples, statements(" WHERE repo=?", {dyn::Value("repo3")}, 0)));
    printLatency("  same statements run directly, page 4000",
                 timeRepeated(samples, statements("", {}, 79980)));

    std::printf("\n-- git\n");
    printLatency("GET /api/repos/big/branches/main?count=200",
                 timeRequests(port, "/api/repos/big/branches/main?count=200", samples));
    const auto gitDirect = timeRepeated(samples, [&] {
      auto r = run({"git", "log", "-n200", "--pretty=format:%h%x1f%s%x1f%cd",
                    "--date=format:%Y-%m-%d %H:%M:%S", "main", "--"},
                   (repos / "big").string());
      check(r.status.Success(), "git log");
    });
    printLatency("git log -n200 (run directly)", gitDirect);
    printLatency("GET /api/repos (1,000 repositories)", timeRequests(port, "/api/repos", samples));

    std::printf("\n-- build log, %llu MB\n", static_cast<unsigned long long>(logBytes / 1000000));
    const auto log = serveRepeated(service.Pid(), port, "/api/builds/" + std::to_string(logTask) + "/log", 3);
    std::printf("transfer %8.0f MB/s   service RSS before %6ld KiB, peak while serving %6ld KiB\n",
                log.best.MBps(), log.rssBeforeKiB, log.peakKiB);
    check(log.best.bytes == logBytes, "log size");

    std::printf("\n-- artifact download, %llu MiB, against nginx\n",
                static_cast<unsigned long long>(artifactBytes >> 20));
    const auto ours = serveRepeated(
        service.Pid(), port,
        "/api/builds/" + std::to_string(artifactTask) + "/artifacts/download?path=image.bin", 3);
    check(ours.best.bytes == artifactBytes, "artifact size");
    Nginx nginx(dir / "nginx", artifactDir);
    const auto theirs = serveRepeated(nginx.Pid(), nginx.Port(), "/image.bin", 3);
    check(theirs.best.bytes == artifactBytes, "nginx size");
    std::printf("vornake  %8.0f MB/s   RSS before %6ld KiB, peak %6ld KiB\n", ours.best.MBps(),
                ours.rssBeforeKiB, ours.peakKiB);
    std::printf("nginx    %8.0f MB/s   RSS before %6ld KiB, peak %6ld KiB\n", theirs.best.MBps(),
                theirs.rssBeforeKiB, theirs.peakKiB);
    std::printf("ratio vornake/nginx  %.2f\n", ours.best.MBps() / theirs.best.MBps());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "handler_bench: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
