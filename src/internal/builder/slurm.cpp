/*
 * Runs build scripts as Slurm batch jobs. Start submits, through sbatch, a shell wrapper that runs
 * the script and leaves its exit status in a .exit marker beside the log. The job is noted by name
 * before submission and by id after. Each watched job is a shared Tracked entry in jobs_. Kill,
 * Detach and Wait on a SlurmJob go to the executor, which shares mu_ with one poller thread. Only
 * the poller queries the cluster: scancel for requested kills, squeue once per round, scontrol for
 * jobs that ended or are not listed, and the marker when the controller no longer knows the id.
 */
#include "internal/builder/slurm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "dyn/format.h"
#include "proc/proc.h"
#include "qel/qel.h"

namespace vornake::builder {

// Accepts 1 to 12 digits and at most one unit letter K, M, G or T, in either case. "4096" and
// "16G" pass; "G", "1.5G" and "16GB" fail.
bool IsSlurmMemory(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 12) return false;
  const std::string_view unit = text.substr(digits);
  return unit.empty() || (unit.size() == 1 && std::strchr("KMGTkmgt", unit[0]) != nullptr);
}

// Searches PATH as a shell would, with an empty entry meaning the current directory. An unset PATH
// is searched as a single empty entry, that is ".". A command counts as found only where an
// executable file of that name exists.
std::vector<std::string> MissingSlurmCommands() {
  std::vector<std::string> missing;
  const char* path = std::getenv("PATH");
  for (const char* cmd : {"sbatch", "squeue", "scontrol", "scancel"}) {
    bool found = false;
    std::string_view dirs = path ? path : "";
    while (!found) {
      const auto colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      if (dir.empty()) dir = ".";
      found = ::access((dir + "/" + cmd).c_str(), X_OK) == 0;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
    if (!found) missing.emplace_back(cmd);
  }
  return missing;
}

namespace slurm {

// Each line is id|state|name, in the --format that settle passes to squeue.
// "123|RUNNING|vornake-7" gives id 123. Lines with fewer than two '|' are skipped, and the name
// takes everything after the second one.
std::vector<JobState> ParseQueue(std::string_view text) {
  std::vector<JobState> jobs;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const auto a = line.find('|');
    const auto b = a == std::string_view::npos ? a : line.find('|', a + 1);
    if (b == std::string_view::npos) continue;
    jobs.push_back({std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1)),
                    std::string(line.substr(b + 1))});
  }
  return jobs;
}

// Reads key=value from scontrol's one-line, space-separated output. A hit counts only at a word
// start followed by '='. So "Name" does not match inside "JobName=x", and a missing key gives "".
std::string Field(std::string_view line, std::string_view key) {
  for (std::size_t at = 0; at < line.size();) {
    const auto found = line.find(key, at);
    if (found == std::string_view::npos) return "";
    const bool starts = found == 0 || line[found - 1] == ' ';
    const auto end = found + key.size();
    if (starts && end < line.size() && line[end] == '=') {
      const auto stop = line.find_first_of(" \n", end + 1);
      return std::string(line.substr(end + 1, stop == std::string_view::npos ? line.npos : stop - end - 1));
    }
    at = found + 1;
  }
  return "";
}

bool IsFinal(std::string_view state) {
  static const std::set<std::string_view> final = {"COMPLETED", "FAILED",        "CANCELLED",
                                                   "TIMEOUT",   "OUT_OF_MEMORY", "NODE_FAIL",
                                                   "PREEMPTED", "BOOT_FAIL",     "DEADLINE"};
  // scontrol may add a qualifier: "CANCELLED by 0".
  return final.contains(state.substr(0, state.find(' ')));
}

// ExitCode has the form code:signal. "2:0" gives "exit status 2"; "0:9" gives "signal: " followed
// by the name of signal 9. Parts that cannot be parsed count as 0.
std::string ExitText(std::string_view exitCode) {
  const auto colon = exitCode.find(':');
  int code = 0, sig = 0;
  std::from_chars(exitCode.data(), exitCode.data() + std::min(colon, exitCode.size()), code);
  if (colon != std::string_view::npos)
    std::from_chars(exitCode.data() + colon + 1, exitCode.data() + exitCode.size(), sig);
  if (sig != 0) return "signal: " + proc::SignalName(sig);
  return "exit status " + std::to_string(code);
}

std::vector<std::string> SubmitArgs(const SlurmJobOptions& o, const std::string& name, const std::string& cwd,
                                    const std::string& log) {
  // The build's variables reach the job through sbatch's own environment
  // (--export=ALL), never inside an option: a value may hold a comma.
  std::vector<std::string> args = {"--parsable",      "--job-name=" + name, "--chdir=" + cwd,
                                   "--output=" + log, "--error=" + log,     "--open-mode=append",
                                   "--export=ALL"};
  if (!o.Partition.empty()) args.push_back("--partition=" + o.Partition);
  if (o.Cpus > 0) args.push_back("--cpus-per-task=" + std::to_string(o.Cpus));
  if (!o.Mem.empty()) args.push_back("--mem=" + o.Mem);
  if (o.TimeMinutes > 0) args.push_back("--time=" + std::to_string(o.TimeMinutes));
  if (!o.Constraint.empty()) args.push_back("--constraint=" + o.Constraint);
  // Extra options are appended verbatim, after every option set above.
  args.insert(args.end(), o.Extra.begin(), o.Extra.end());
  return args;
}

}  // namespace slurm

namespace {

// Runs the script named second with the arguments after it, and leaves its
// exit status in the file named first. Written aside and renamed, so that a
// reader never sees half a status.
constexpr std::string_view kWrapper = R"SH(#!/bin/sh
# Job wrapper of the build service: runs a build script and leaves its exit
# status in a marker file beside the build's log.
marker=$1
shift
"$@"
status=$?
printf '%s\n' "$status" >"$marker.new" && mv -f "$marker.new" "$marker"
exit "$status"
)SH";

// "logs/7.log" gives "logs/7.exit"; a name without ".log" just gets ".exit" appended.
std::string markerFor(const std::string& logFile) {
  const std::string base = logFile.ends_with(".log") ? logFile.substr(0, logFile.size() - 4) : logFile;
  return base + ".exit";
}

struct CommandResult {
  bool ok = false;
  bool timedOut = false;  // killed after the time limit: it may have done its work
  std::string out;
  std::string err;  // Slurm's own message, or why the command did not run
};

// The controller could not be reached (as opposed to a refusal): worth
// trying again.
bool unreachable(const CommandResult& r) {
  for (const char* sign :
       {"Unable to contact slurm controller", "Socket timed out", "Zero Bytes were transmitted"}) {
    if (r.err.find(sign) != std::string::npos) return true;
  }
  return false;
}

// Every stderr line is trimmed, blank lines are dropped, and the rest are joined with "; ". A
// spawn error, a timeout and a failed exit status are told apart. On success err still carries
// whatever the command printed to stderr.
CommandResult runCommand(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                         std::vector<std::string> env = {}) {
  proc::SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.in = proc::Stream::Null();
  opts.newProcessGroup = true;
  opts.extraEnv = std::move(env);
  const std::string name = opts.argv.front();
  proc::RunControl control;
  control.timeout = timeout;
  const proc::Result r = proc::Run(std::move(opts), control);
  CommandResult res;
  res.out = r.out;
  // Slurm's message may take several lines; it goes into one log line.
  std::string err;
  for (std::size_t at = 0; at < r.err.size();) {
    const auto nl = std::min(r.err.find('\n', at), r.err.size());
    std::string line = r.err.substr(at, nl - at);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (!line.empty()) err += (err.empty() ? "" : "; ") + line;
    at = nl + 1;
  }
  if (r.error) {
    res.err = r.error.Message();
  } else if (r.timedOut) {
    res.timedOut = true;
    res.err = dyn::Sprintf(
        "%s: no answer within %ds", name,
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  } else if (!r.status.Success()) {
    // The exit status text stands in when the failed command printed nothing to stderr.
    res.err = err.empty() ? name + ": " + r.status.String() : err;
  } else {
    res.ok = true;
    res.err = err;
  }
  return res;
}

// The controller does not know the id. Callers treat this as a forgotten job, not as an outage.
bool invalidJobId(const CommandResult& r) {
  return !r.ok && r.err.find("Invalid job id") != std::string::npos;
}

// One job the executor watches.
struct Tracked {
  // killRequested is set by Kill and killSent once scancel succeeds. detached is set by Detach and
  // end by finish. All of these change only under the executor's mu_.
  std::int64_t task = 0;
  std::string id;  // empty until found (a job attached by its name only)
  std::string name;
  std::string marker;
  bool killRequested = false;
  bool killSent = false;
  bool detached = false;
  std::optional<JobEnd> end;
};

class SlurmExecutor;

class SlurmJob : public Job {
 public:
  // Holds a reference to the executor, so the executor must outlive every SlurmJob it hands out.
  SlurmJob(SlurmExecutor& executor, std::shared_ptr<Tracked> tracked)
      : executor_(executor), tracked_(std::move(tracked)) {}
  JobHandle Handle() const override;
  void Kill() override;
  void Detach() override;
  JobEnd Wait() override;

 private:
  SlurmExecutor& executor_;
  std::shared_ptr<Tracked> tracked_;
};

class SlurmExecutor : public Executor {
 public:
  // The wrapper exists before the first submission. poller_ is declared last, so every other
  // member is built before the thread starts.
  SlurmExecutor(SlurmConfig cfg, const std::string& workdir)
      : cfg_(std::move(cfg)), wrapper_(workdir + "/slurm-job.sh") {
    writeWrapper();
    poller_ = std::thread([this] { pollLoop(); });
  }

  // Stops only the poller. The cluster jobs themselves go on, as Outlives reports.
  ~SlurmExecutor() override {
    {
      std::lock_guard lock(mu_);
      quitting_ = true;
    }
    wake_.notify_all();
    poller_.join();
  }

  std::string Name() const override { return "slurm"; }
  bool Outlives() const override { return true; }

  std::pair<std::unique_ptr<Job>, dyn::Error> Start(
      const ScriptJob& job, const std::function<void(const JobHandle&)>& noted) override {
    auto tracked = std::make_shared<Tracked>();
    tracked->task = job.id;
    tracked->name = dyn::Sprintf("vornake-%d", job.id);
    tracked->marker = markerFor(job.logFile);
    ::unlink(tracked->marker.c_str());
    // Noted before the submission, by name: should the service die while
    // sbatch runs, the next start looks the job up by its name.
    noted({"slurm", "", tracked->name});
    std::vector<std::string> argv = {"sbatch"};
    for (auto& a : slurm::SubmitArgs(cfg_.For(job.repo), tracked->name, job.cwd, job.logFile))
      argv.push_back(a);
    argv.push_back(wrapper_);
    argv.push_back(tracked->marker);
    argv.insert(argv.end(), job.argv.begin(), job.argv.end());
    // A controller that cannot be reached delays the build, never fails it:
    // the submission is tried again while the build is still wanted.
    CommandResult r;
    // Retries only while the controller is unreachable and job.wanted says yes, pausing 1, 2, 4,
    // 8, then 15 s each time. Without a wanted callback there is a single try.
    for (auto pause = std::chrono::seconds(1);; pause = std::min(pause * 2, std::chrono::seconds(15))) {
      r = runCommand(argv, cfg_.CommandTimeout, job.env);
      if (r.ok || !unreachable(r) || !job.wanted || !job.wanted()) break;
      unanswered(r.err);
      // Sleeping in 100 ms steps means a build that is no longer wanted stops waiting within about
      // 100 ms.
      for (auto waited = std::chrono::milliseconds(0); waited < pause && job.wanted();
           waited += std::chrono::milliseconds(100)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    // With --parsable, sbatch prints the id, optionally followed by ";cluster". The id is the part
    // before the first ';' or newline.
    std::string id = r.out.substr(0, r.out.find_first_of(";\n"));
    if (!r.ok || id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
      // A submission that got no answer in time may still have reached the
      // controller: whatever runs under the name goes.
      if (r.timedOut) cancelByName(tracked->name);
      // When sbatch succeeded but printed something else, the error quotes that answer.
      return {nullptr, dyn::Error(r.ok ? "sbatch: unexpected answer: " + r.out : r.err)};
    }
    tracked->id = id;
    noted({"slurm", id, tracked->name});
    return {watch(std::move(tracked)), dyn::Error()};
  }

  std::unique_ptr<Job> Attach(std::int64_t id, const JobHandle& handle, const std::string& logFile) override {
    auto tracked = std::make_shared<Tracked>();
    tracked->task = id;
    tracked->id = handle.id;
    tracked->name = handle.name;
    tracked->marker = markerFor(logFile);
    return watch(std::move(tracked));
  }

  // Does nothing once the job has ended or a kill is already requested. The scancel itself is left
  // to the poller, and the wake makes the poller's urgent check fire before the poll interval runs
  // out.
  void kill(const std::shared_ptr<Tracked>& t) {
    {
      std::lock_guard lock(mu_);
      if (t->end || t->killRequested) return;
      t->killRequested = true;
    }
    wake_.notify_all();
  }

  // The job stays in the cluster but is no longer watched. A waiter is released with a Detached
  // end.
  void detach(const std::shared_ptr<Tracked>& t) {
    {
      std::lock_guard lock(mu_);
      t->detached = true;
      jobs_.erase(t.get());
    }
    ended_.notify_all();
  }

  // Blocks until finish sets the end or detach releases the job. An end already set takes
  // precedence over detached.
  JobEnd wait(const std::shared_ptr<Tracked>& t) {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return t->end.has_value() || t->detached; });
    if (t->end) return *t->end;
    return {JobEnd::Kind::Detached, false, "", ""};
  }

 private:
  std::unique_ptr<Job> watch(std::shared_ptr<Tracked> tracked) {
    {
      std::lock_guard lock(mu_);
      jobs_[tracked.get()] = tracked;
    }
    wake_.notify_all();
    return std::make_unique<SlurmJob>(*this, std::move(tracked));
  }

  // Written aside, made executable, then renamed, so a job starting meanwhile never runs half a
  // wrapper.
  void writeWrapper() {
    const std::string aside = wrapper_ + ".new";
    {
      std::ofstream out(aside, std::ios::trunc);
      out << kWrapper;
    }
    ::chmod(aside.c_str(), 0755);
    if (::rename(aside.c_str(), wrapper_.c_str()) != 0) {
      qel::Logf("slurm: writing the job wrapper %s: %s", wrapper_, std::strerror(errno));
    }
  }

  // Queued only; the poller sends scancel --name for it on a later round.
  void cancelByName(const std::string& name) {
    std::lock_guard lock(mu_);
    cancelNames_.push_back(name);
  }

  void pollLoop();
  void pollOnce();
  void settle(const std::vector<std::shared_ptr<Tracked>>& jobs);
  std::optional<JobEnd> endOf(const Tracked& t, const slurm::JobState* listed, bool& unknown);
  JobEnd fromMarker(const Tracked& t);
  void finish(const std::shared_ptr<Tracked>& t, JobEnd end);
  void unanswered(const std::string& why);

  const SlurmConfig cfg_;
  const std::string wrapper_;
  std::mutex mu_;
  std::condition_variable wake_;   // the poller's: a job to watch or to kill, or quit
  std::condition_variable ended_;  // waiters': a job ended or was detached
  std::map<const Tracked*, std::shared_ptr<Tracked>> jobs_;  // watched, not ended
  std::vector<std::string> cancelNames_;
  bool quitting_ = false;
  std::chrono::steady_clock::time_point lastComplaint_{};
  bool complained_ = false;
  std::thread poller_;  // started last
};

JobHandle SlurmJob::Handle() const {
  return {"slurm", tracked_->id, tracked_->name};
}
void SlurmJob::Kill() {
  executor_.kill(tracked_);
}
void SlurmJob::Detach() {
  executor_.detach(tracked_);
}
JobEnd SlurmJob::Wait() {
  return executor_.wait(tracked_);
}

void SlurmExecutor::pollLoop() {
  {
    // The start-up ping only logs. Builds are still accepted while the controller is down.
    const CommandResult ping = runCommand({"scontrol", "ping"}, cfg_.CommandTimeout);
    if (!ping.ok || ping.out.find("is UP") == std::string::npos) {
      qel::Logf("slurm: the controller does not answer at start-up (%s); builds wait for it",
                ping.ok ? ping.out.substr(0, ping.out.find('\n')) : ping.err);
    }
  }
  std::unique_lock lock(mu_);
  // Work that cannot wait for the poll interval: quitting, cancels by name, or kills not yet sent.
  auto urgent = [&] {
    if (quitting_ || !cancelNames_.empty()) return true;
    for (auto& [_, t] : jobs_)
      if (t->killRequested && !t->killSent) return true;
    return false;
  };
  while (!quitting_) {
    // Returns at the poll interval, or earlier once urgent holds. The lock is released around
    // pollOnce, so Start, Kill and Wait never block on cluster commands.
    wake_.wait_for(lock, cfg_.Poll, urgent);
    if (quitting_) return;
    lock.unlock();
    pollOnce();
    lock.lock();
  }
}

void SlurmExecutor::pollOnce() {
  std::vector<std::shared_ptr<Tracked>> jobs, toKill;
  std::vector<std::string> names;
  {
    // A snapshot taken under the lock; all commands then run without it.
    std::lock_guard lock(mu_);
    names.swap(cancelNames_);
    for (auto& [_, t] : jobs_) {
      jobs.push_back(t);
      // A job known only by its name cannot be cancelled by id yet. Its request stays pending
      // until settle finds the id.
      if (t->killRequested && !t->killSent && !t->id.empty()) toKill.push_back(t);
    }
  }
  for (const auto& name : names) runCommand({"scancel", "--name=" + name}, cfg_.CommandTimeout);
  // The name goes with the id, so that a job id the cluster has given to
  // another job since is never cancelled.
  for (const auto& t : toKill) {
    const CommandResult r = runCommand({"scancel", "--name=" + t->name, t->id}, cfg_.CommandTimeout);
    std::lock_guard lock(mu_);
    // killSent is set only on success, so a failed scancel keeps the request urgent and is sent
    // again on the next round.
    if (r.ok) t->killSent = true;
  }
  if (!jobs.empty()) settle(jobs);
}

// One squeue for all watched jobs; scontrol only for those that ended or that
// squeue does not list.
void SlurmExecutor::settle(const std::vector<std::shared_ptr<Tracked>>& jobs) {
  // Jobs with an id are queried by id, and jobs still without one by name.
  std::string ids, names;
  for (const auto& t : jobs) {
    if (!t->id.empty())
      ids += (ids.empty() ? "" : ",") + t->id;
    else
      names += (names.empty() ? "" : ",") + t->name;
  }
  std::vector<slurm::JobState> listed;
  for (const auto& [flag, list] : {std::pair{"--jobs=", ids}, std::pair{"--name=", names}}) {
    if (list.empty()) continue;
    const CommandResult r = runCommand(
        {"squeue", "--noheader", "--states=all", flag + list, "--format=%i|%T|%j"}, cfg_.CommandTimeout);
    // Any failure other than an unknown id ends the round, and every job waits for the next poll.
    // With an unknown id, the rest of the output is still used.
    if (!r.ok && !invalidJobId(r)) return unanswered(r.err);
    for (auto& j : slurm::ParseQueue(r.out)) listed.push_back(std::move(j));
  }
  {
    std::lock_guard lock(mu_);
    // A successful query resets the complaint, so the next outage is logged at once.
    complained_ = false;
  }
  for (const auto& t : jobs) {
    const slurm::JobState* match = nullptr;
    for (const auto& j : listed) {
      // By name, only listings that are not final match, so an earlier finished job of the same
      // name is not taken. When several match, the last one wins.
      if (t->id.empty() ? j.name == t->name && !slurm::IsFinal(j.state) : j.id == t->id) match = &j;
    }
    if (t->id.empty() && match) {
      // Found by its name: from here on it is watched by id.
      std::lock_guard lock(mu_);
      t->id = match->id;
    }
    bool unknown = false;
    if (auto end = endOf(*t, match, unknown)) finish(t, std::move(*end));
    // Once scontrol cannot answer, the remaining jobs are left for the next round.
    if (unknown) return;
  }
}

// The end of a job, none while it runs (or while the controller cannot say).
std::optional<JobEnd> SlurmExecutor::endOf(const Tracked& t, const slurm::JobState* listed, bool& unknown) {
  // Checked in order: no id, an id that now names another job, a job still running per squeue, and
  // only then scontrol.
  if (t.id.empty()) return fromMarker(t);                      // submitted under its name, never listed
  if (listed && listed->name != t.name) return fromMarker(t);  // the id names another job now
  if (listed && !slurm::IsFinal(listed->state)) return std::nullopt;
  const CommandResult r = runCommand({"scontrol", "show", "job", "--oneliner", t.id}, cfg_.CommandTimeout);
  if (invalidJobId(r)) return fromMarker(t);
  if (!r.ok) {
    unanswered(r.err);
    unknown = true;
    return std::nullopt;
  }
  // A different name under this id means the id was reused, so the job's own end can only come
  // from the marker.
  if (slurm::Field(r.out, "JobName") != t.name) return fromMarker(t);
  const std::string state = slurm::Field(r.out, "JobState");
  if (!slurm::IsFinal(state)) return std::nullopt;
  const std::string exit = slurm::ExitText(slurm::Field(r.out, "ExitCode"));
  if (state == "COMPLETED") return JobEnd{JobEnd::Kind::Exited, true, exit, ""};
  if (state == "FAILED") return JobEnd{JobEnd::Kind::Exited, false, exit, ""};
  // CANCELLED counts as Killed only when this executor asked for the kill. Otherwise it falls
  // through to Failed with Slurm's reason.
  if (state == "CANCELLED" && t.killRequested) return JobEnd{JobEnd::Kind::Killed, false, exit, ""};
  const std::string reason = slurm::Field(r.out, "Reason");
  // The message carries the job id, the state, and the Reason and ExitCode fields.
  return JobEnd{JobEnd::Kind::Failed, false, exit,
                dyn::Sprintf("集群作业 %s 结束: %s（Reason=%s, ExitCode=%s）", t.id, state, reason,
                             slurm::Field(r.out, "ExitCode"))};
}

// A job the controller has forgotten: its exit marker tells how the script
// ended; without one the job is lost.
JobEnd SlurmExecutor::fromMarker(const Tracked& t) {
  // The wrapper writes the marker only after the script ends. A readable integer there is the
  // script's exit status, and 0 means success.
  std::ifstream in(t.marker);
  int status = -1;
  if (in >> status) {
    return {JobEnd::Kind::Exited, status == 0, "exit status " + std::to_string(status), ""};
  }
  return {JobEnd::Kind::Lost, false, "",
          dyn::Sprintf("集群作业 %s (%s): lost by the cluster", t.id.empty() ? "?" : t.id, t.name)};
}

// The marker is removed first; it is no longer needed once the end is known.
void SlurmExecutor::finish(const std::shared_ptr<Tracked>& t, JobEnd end) {
  ::unlink(t->marker.c_str());
  {
    std::lock_guard lock(mu_);
    // An exit after a requested kill is reported as Killed.
    if (t->killRequested && end.kind == JobEnd::Kind::Exited) end.kind = JobEnd::Kind::Killed;
    t->end = std::move(end);
    jobs_.erase(t.get());
  }
  ended_.notify_all();
}

void SlurmExecutor::unanswered(const std::string& why) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // Logs at most once a minute while the controller stays silent. settle resets complained_ once a
  // query succeeds.
  if (complained_ && now - lastComplaint_ < std::chrono::minutes(1)) return;
  complained_ = true;
  lastComplaint_ = now;
  qel::Logf("slurm: the controller does not answer (%s); %d build(s) stay running, retrying", why,
            static_cast<std::int64_t>(jobs_.size()));
}

}  // namespace

// Builds the executor, which writes its wrapper and starts its poller.
std::unique_ptr<Executor> NewSlurmExecutor(SlurmConfig cfg, const std::string& workdir) {
  return std::make_unique<SlurmExecutor>(std::move(cfg), workdir);
}

}  // namespace vornake::builder
