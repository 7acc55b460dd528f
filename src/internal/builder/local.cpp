// The local executor: the script runs as a child of the service, leader of a
// process group of its own, inside a BuildTree that is killed at cancel and
// once the script has ended, so that nothing it started outlives the build.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/builder/executor.h"
#include "internal/builder/tree.h"
#include "proc/proc.h"

namespace vornake::builder {

namespace {

// Blocks until the child has ended, leaving it unreaped: while it is a zombie
// its process group id cannot be recycled, so the group can still be signalled.
void waitEnded(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

bool isSubreaper() {
  int flag = 0;
  return prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0 && flag != 0;
}

// After the group was killed its members end; as the subreaper of the service
// they become our children once their parents are gone, and are reaped here
// so that no zombie of a build is left. Members outside our descent (whose
// parent left the group and lives on) are not ours to wait for: give up after
// a while.
void reapGroup(pid_t pgid) {
  if (!isSubreaper()) return;
  auto pause = std::chrono::microseconds(200);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::kill(-pgid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    if (proc::ReapGroup(pgid).empty()) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
  }
}

class LocalJob : public Job {
 public:
  LocalJob(std::int64_t id, bool cgroups) : tree_(id, cgroups) {}

  dyn::Error Start(const ScriptJob& job) {
    proc::SpawnOptions opts;
    opts.argv = job.argv;
    opts.cwd = job.cwd;
    opts.in = proc::Stream::Null();
    opts.out = proc::Stream::Descriptor(job.logFd);
    opts.err = proc::Stream::Descriptor(job.logFd);
    opts.newProcessGroup = true;
    opts.extraEnv = job.env;
    auto [started, err] = proc::Spawn(opts);
    if (err) return err;
    tree_.Adopt(started.Pid());
    std::lock_guard lock(mu_);
    child_ = std::make_shared<proc::Child>(std::move(started));
    if (killed_) killNow();
    return {};
  }

  JobHandle Handle() const override { return {"local", std::to_string(child_->Pid()), ""}; }

  void Kill() override {
    std::lock_guard lock(mu_);
    killed_ = true;
    if (child_) killNow();
  }

  void Detach() override {}

  JobEnd Wait() override {
    const pid_t pgid = child_->Pid();
    waitEnded(pgid);
    // Whatever the script left running, in its group or out of it, would go
    // on writing into the log and the worktree that the next build uses.
    child_->KillGroup(SIGKILL);
    tree_.KillAll();
    const proc::WaitResult end = child_->Wait();
    reapGroup(pgid);
    std::lock_guard lock(mu_);
    if (killed_) return {JobEnd::Kind::Killed, false, "", ""};
    if (end.error) return {JobEnd::Kind::Exited, false, end.error.Message(), ""};
    return {JobEnd::Kind::Exited, end.status.Success(), end.status.String(), ""};
  }

 private:
  // mu_ held. The Child signals nothing once it has been reaped, so a
  // recycled pid is never hit.
  void killNow() {
    child_->KillGroup(SIGKILL);
    tree_.KillAll();
  }

  detail::BuildTree tree_;
  std::mutex mu_;
  std::shared_ptr<proc::Child> child_;  // set once by Start
  bool killed_ = false;
};

class LocalExecutor : public Executor {
 public:
  explicit LocalExecutor(bool cgroups) : cgroups_(cgroups) {}

  std::string Name() const override { return "local"; }
  bool Outlives() const override { return false; }

  std::pair<std::unique_ptr<Job>, dyn::Error> Start(
      const ScriptJob& job, const std::function<void(const JobHandle&)>& noted) override {
    auto local = std::make_unique<LocalJob>(job.id, cgroups_);
    if (dyn::Error err = local->Start(job)) return {nullptr, err};
    noted(local->Handle());
    return {std::move(local), dyn::Error()};
  }

  // A child of a dead service cannot be waited for; start-up kills what such
  // builds left (SettleLeftovers) instead.
  std::unique_ptr<Job> Attach(std::int64_t, const JobHandle&, const std::string&) override { return nullptr; }

 private:
  bool cgroups_;
};

}  // namespace

std::unique_ptr<Executor> NewLocalExecutor(bool cgroups) {
  return std::make_unique<LocalExecutor>(cgroups);
}

}  // namespace vornake::builder
