#include "internal/trigger/mirror.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/db/db.h"
#include "internal/gitutil/gitutil.h"
#include "proc/proc.h"
#include "qel/qel.h"

namespace vornake::trigger {

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

// git never asks for a password and ssh never asks about anything: a
// remote that wants one fails at once instead of waiting on a terminal no
// one watches.
std::vector<std::string> batchEnv() {
  const char* ssh = std::getenv("GIT_SSH_COMMAND");
  const std::string command = std::string(ssh && *ssh ? ssh : "ssh") + " -o BatchMode=yes";
  return {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=/bin/false", "SSH_ASKPASS=/bin/false",
          "GIT_SSH_COMMAND=" + command};
}

// Runs git; the failure's text, "" on success.
std::string git(const std::string& cwd, std::vector<std::string> args, std::chrono::milliseconds timeout) {
  proc::SpawnOptions o;
  o.argv = gitutil::Command(cwd, args);
  o.cwd = cwd;
  o.in = proc::Stream::Null();
  o.newProcessGroup = true;
  o.extraEnv = batchEnv();
  proc::RunControl control;
  control.timeout = timeout;
  const proc::Result r = proc::Run(std::move(o), control);
  if (r.error) return r.error.Message();
  if (r.timedOut)
    return "git " + args.front() + ": timed out after " + std::to_string(timeout.count()) + " ms";
  if (!r.status.Success()) return "git " + args.front() + ": " + trimmed(r.err);
  return "";
}

// Whether the repository is the mirror of url this service made: a fetch
// into any other repository of the root (one a person keeps there under the
// same name) would change what it is. Read from its config file, without a
// git run.
bool isMirrorOf(const std::string& dir, const std::string& url) {
  std::ifstream in(dir + "/config");
  bool mirror = false, sameURL = false;
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    const std::string_view text = std::string_view(line).substr(start);
    mirror = mirror || text == "mirror = true";
    sameURL = sameURL || text == "url = " + url;
  }
  return mirror && sameURL;
}

}  // namespace

Mirrors::Mirrors(std::string repoDir, std::vector<MirrorRule> rules, std::chrono::milliseconds gitTimeout,
                 Fetched fetched)
    : repoDir_(std::move(repoDir)), gitTimeout_(gitTimeout), fetched_(std::move(fetched)) {
  for (auto& r : rules) {
    const std::string name = r.name;
    entries_[name] = Entry{std::move(r), {}, {}, false};
    entries_[name].state.url = entries_[name].rule.url;
  }
}

Mirrors::~Mirrors() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Mirrors::Start() {
  thread_ = std::thread([this] { run(); });
}

bool Mirrors::Update(const std::string& name) {
  std::string url;
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(name);
    if (it == entries_.end()) return false;
    url = it->second.rule.url;
  }
  const std::string dir = repoDir_ + "/" + name;
  std::string failure;
  {
    std::lock_guard gitLock(gitMu_);
    if (!gitutil::IsRepo(dir)) {
      std::error_code ec;
      const bool existed = std::filesystem::exists(dir, ec);
      failure = git(repoDir_, {"clone", "--mirror", "--quiet", "--", url, name}, gitTimeout_);
      // git cleans up after a clone that failed, not after one killed for
      // its time: a half clone would pass for the mirror.
      if (!failure.empty() && !existed) std::filesystem::remove_all(dir, ec);
    } else if (!isMirrorOf(dir, url)) {
      failure = "the repository " + name + " is no mirror of this URL; it is left alone";
    } else {
      failure = git(dir, {"fetch", "--prune", "--quiet", "origin"}, gitTimeout_);
    }
  }
  {
    std::lock_guard lock(mu_);
    Entry& e = entries_.at(name);
    if (failure.empty()) {
      if (e.failing) qel::Logf("mirror %s: fetching works again", name);
      e.failing = false;
      e.state.fetchError.clear();
      e.state.lastFetch = db::Now();
    } else {
      if (!e.failing) qel::Logf("mirror %s: %s", name, failure);
      e.failing = true;
      e.state.fetchError = failure;
    }
  }
  if (failure.empty() && fetched_) fetched_(name);
  return failure.empty();
}

std::optional<Mirrors::State> Mirrors::Find(const std::string& name) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.state;
}

void Mirrors::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto next = Clock::time_point::max();
    std::string due;
    for (const auto& [name, e] : entries_) {
      if (e.due < next) {
        next = e.due;
        due = name;
      }
    }
    if (due.empty()) {
      wake_.wait(lock, [this] { return stopping_; });
      continue;
    }
    if (next > Clock::now()) {
      wake_.wait_until(lock, next, [this] { return stopping_; });
      continue;
    }
    // The next interval counts from the end of this try, so a slow remote
    // is never asked twice at once.
    lock.unlock();
    Update(due);
    lock.lock();
    entries_.at(due).due = Clock::now() + entries_.at(due).rule.interval;
  }
}

}  // namespace vornake::trigger
