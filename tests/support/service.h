// Test support: the real vornake binary started on a free loopback port with
// a configuration written for the test, stopped (SIGKILL) when the object
// goes away. Started as the leader of a process group of its own, the group
// can be killed together, as a service manager stops a service.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proc/proc.h"

namespace testsupport {

inline std::string BinaryPath() {
  const char* dir = std::getenv("VORNAKE_BINARY_DIR");
  if (dir == nullptr) throw std::runtime_error("VORNAKE_BINARY_DIR is not set");
  return std::string(dir) + "/src/vornake/vornake";
}

// A port nothing listens on right now.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool PortAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs the binary to its end with the given arguments (for start-up failures
// and -version), its environment this process's with `env` ("NAME=value")
// laid over it.
inline proc::Result RunBinary(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), BinaryPath());
  proc::SpawnOptions o;
  o.argv = std::move(args);
  o.in = proc::Stream::Null();
  o.extraEnv = std::move(env);
  return proc::Run(std::move(o));
}

// The lines a test's configuration starts with: the repositories under
// <dir>/repos, the work directory <dir>/work.
inline std::string BaseConf(const std::filesystem::path& dir) {
  return "repo: " + (dir / "repos").string() + "\nworkdir: " + (dir / "work").string() + "\n";
}

// Writes `yaml` to a configuration file of its own in `dir` and returns the
// file's path, for -conf.
inline std::string WriteConf(const std::filesystem::path& dir, const std::string& yaml) {
  static int written = 0;
  const auto path = (dir / ("c" + std::to_string(++written) + ".yaml")).string();
  std::ofstream(path) << yaml;
  return path;
}

class Service {
  // What the service said on standard error, for a start that failed.
  static std::string startLog(const std::filesystem::path& dir) {
    std::ifstream in(dir / "service.stderr");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 public:
  // Writes `yaml` plus "http_port: <free port>" to <dir>/vornake.yaml and
  // starts the binary on it; waits until the port accepts connections.
  // `launcher` goes before the binary's path (e.g. setpriv with another
  // user's ids).
  Service(const std::filesystem::path& dir, const std::string& yaml, bool ownGroup = false,
          const std::vector<std::string>& launcher = {})
      : port_(FreePort()), ownGroup_(ownGroup) {
    const auto conf = (dir / "vornake.yaml").string();
    std::ofstream(conf) << yaml << "\nhttp_port: " << port_ << "\n";
    log_ = proc::Fd(::open((dir / "service.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    proc::SpawnOptions o;
    o.argv = launcher;
    o.argv.insert(o.argv.end(), {BinaryPath(), "-conf", conf});
    o.in = proc::Stream::Null();
    o.err = proc::Stream::Descriptor(log_.Get());
    o.newProcessGroup = ownGroup;
    auto [child, err] = proc::Spawn(o);
    if (err) throw std::runtime_error(err.Message());
    child_ = std::move(child);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!PortAccepts(port_)) {
      siginfo_t ended{};  // an exit seen without reaping it, which the destructor does
      if (::waitid(P_PID, static_cast<id_t>(child_.Pid()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == child_.Pid())
        throw std::runtime_error("the service ended at its start:\n" + startLog(dir));
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the service did not start:\n" + startLog(dir));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Service() {
    child_.Kill(SIGKILL);
    child_.Wait();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return child_.Pid(); }

  // Sends sig to the service (with its whole group when started as a group
  // of its own and `group` is set) and waits for the service to end.
  proc::WaitResult Stop(int sig, bool group = false) {
    if (group && ownGroup_) {
      child_.KillGroup(sig);
    } else {
      child_.Kill(sig);
    }
    return child_.Wait();
  }

 private:
  int port_;
  bool ownGroup_;
  proc::Fd log_;
  proc::Child child_;
};

}  // namespace testsupport
