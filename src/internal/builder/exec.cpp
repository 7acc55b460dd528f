#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dyn/format.h"
#include "internal/builder/manager_impl.h"
#include "internal/builder/paths.h"
#include "internal/builder/runrecord.h"
#include "internal/builder/worktree.h"
#include "internal/checksum/checksum.h"
#include "internal/db/db.h"
#include "internal/gitutil/gitutil.h"
#include "qel/qel.h"
#include "sys/confine.h"
#include "sys/fs.h"
#include "sys/walk.h"
#include "tov/tov.h"

namespace vornake::builder {

namespace {

// The task's log file. Lines of the service itself begin with "# "; failures
// to write them are ignored. Build failures also go to the service log.
class BuildLog {
 public:
  BuildLog(std::int64_t id, int fd) : id_(id), fd_(fd) {}

  template <class... A>
  void Line(std::string_view tmpl, const A&... args) const {
    write("# " + dyn::Sprintf(tmpl, args...) + "\n");
  }

  template <class... A>
  void Failure(std::string_view tmpl, const A&... args) const {
    Line(tmpl, args...);
    qel::Logf(std::string("build #%d: ").append(tmpl), id_, args...);
  }

 private:
  void write(std::string_view text) const {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::int64_t id_;
  int fd_;
};

// Creates the directory and its missing parents with the given permissions.
dyn::Error makeDirs(const std::string& dir, mode_t mode) {
  const sys::DirError e = sys::MakeDirs(dir, mode);
  return e ? dyn::SystemError("mkdir " + dir, e.err) : dyn::Error();
}

// What exec knows about one build.
struct Build {
  std::int64_t id;
  std::string repoPath;
  std::string worktree;
  const BuildLog& log;
};

// Whether git failed on a lock file another git holds for a moment: the
// first builds of several branches of one repository add their worktrees at
// the same time, and each add takes locks in the repository.
bool lockedOut(const dyn::Error& err) {
  return err.Message().find(".lock") != std::string::npos;
}

bool addWorktree(const Build& b, const std::string& commit, const proc::RunControl& git) {
  b.log.Line("git worktree add --detach %s %s", b.worktree, commit);
  const std::vector<std::string> add = {"-C", b.repoPath, "worktree", "add", "--detach", b.worktree, commit};
  auto r = gitutil::Run("", add, git);
  for (int retry = 0; r.error && lockedOut(r.error) && retry < 5; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 << retry));
    detail::DropWorktree(b.repoPath, b.worktree);
    r = gitutil::Run("", add, git);
  }
  if (r.error) {
    // A registration we could not match to the directory blocks the add;
    // prune drops registrations whose directories are gone.
    gitutil::Run("", {"-C", b.repoPath, "worktree", "prune"}, git);
    r = gitutil::Run("", add, git);
  }
  if (r.error) {
    b.log.Failure("创建 worktree 失败: %v", r.error);
    return false;
  }
  return true;
}

// The checkout wrote every file the commit tracks, so a worktree without
// .gitmodules holds a commit without submodules, and the step (a shell
// script of git's starting a score of processes) is left out. One left
// untracked by an earlier build only costs an update that finds nothing.
bool updateSubmodules(const Build& b, const proc::RunControl& git) {
  struct stat st;
  if (::lstat((b.worktree + "/.gitmodules").c_str(), &st) != 0 && errno == ENOENT) {
    b.log.Line("git submodule update --init --recursive（跳过：提交中没有 .gitmodules）");
    return true;
  }
  b.log.Line("git submodule update --init --recursive");
  if (dyn::Error err = gitutil::SubmoduleUpdate(b.worktree, git)) {
    b.log.Failure("同步 submodule 失败: %v", err);
    return false;
  }
  return true;
}

// Brings the branch's worktree at the commit, submodules updated. A worktree
// that git cannot use is repaired first, or made afresh.
bool checkout(const Build& b, const std::string& commit, const proc::RunControl& git) {
  for (const auto& repaired : detail::RepairWorktree(b.repoPath, b.worktree)) b.log.Line("%s", repaired);
  struct stat st;
  bool missing = ::stat(b.worktree.c_str(), &st) != 0 && errno == ENOENT;
  if (missing) {
    if (!addWorktree(b, commit, git)) return false;
  } else {
    b.log.Line("git checkout -f --detach %s", commit);
    auto r = gitutil::Run(b.worktree, {"checkout", "-f", "--detach", commit}, git);
    if (r.error) {
      b.log.Line("检出提交失败: %v", r.error);
      b.log.Line("worktree 无法检出，重新创建");
      detail::DropWorktree(b.repoPath, b.worktree);
      if (!addWorktree(b, commit, git)) return false;
    }
  }
  return updateSubmodules(b, git);
}

// Moves a directory to a path that must not exist yet; never replaces
// another task's artifacts.
int moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  if (::access(to.c_str(), F_OK) == 0) return EEXIST;  // file system without RENAME_NOREPLACE
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Names every link below the collected directory that leads out of it in
// the build's log. Such links stay as they are, listed but never served;
// what they point at is not collected.
void reportLinksLeadingOut(const Build& b, const std::string& dir) {
  const auto base = sys::OpenBeneath(dir, "", O_RDONLY | O_DIRECTORY, sys::Links::None);
  if (!base.fd.Valid()) return;
  sys::Walk(base.fd.Get(), [&](const std::string& rel, const struct stat& st) {
    if (!S_ISLNK(st.st_mode)) return true;
    if (sys::OpenBeneath(base.fd.Get(), rel, O_PATH).error != EXDEV) return true;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(base.fd.Get(), rel.c_str(), target.data(), target.size());
    target.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    b.log.Line("产物中的符号链接指向产物目录之外，不提供下载: %s -> %s", rel, target);
    return true;
  });
}

// The task's artifact directory, artifacts/<repo>/<branch>/<stamp>_<commit>,
// chosen before the script starts so that it can be noted down. A directory
// of that name already there (the same commit built within the same minute)
// gets the task id appended.
std::string plannedArtifactDir(const Config& cfg, std::int64_t id, const std::string& repo,
                               const std::string& branch, const std::string& commit) {
  std::string rel =
      detail::joinPath({"artifacts", repo, branch, detail::minuteStamp(std::time(nullptr)) + "_" + commit});
  if (::access(detail::joinPath({cfg.Workdir, rel}).c_str(), F_OK) == 0) rel += dyn::Sprintf("_%d", id);
  return rel;
}

// Moves the output directory to the planned artifact directory; never
// replaces another task's artifacts.
std::string collect(const Config& cfg, const Build& b, const std::string& rel,
                    const std::string& outputPath) {
  struct stat st;
  if (::lstat(outputPath.c_str(), &st) != 0) {
    b.log.Line("未找到产出目录 %s", cfg.OutputDir);
    return "";
  }
  // A link would make the task's artifacts whatever it points at.
  if (!S_ISDIR(st.st_mode)) {
    b.log.Line("产出目录 %s 不是目录（%s），不收集产物", cfg.OutputDir,
               S_ISLNK(st.st_mode) ? "符号链接" : "文件");
    return "";
  }
  const std::string full = detail::joinPath({cfg.Workdir, rel});
  if (dyn::Error err = makeDirs(detail::dirName(full), 0755)) {
    b.log.Line("创建产物目录失败: %v", err);
    return "";
  }
  if (int rc = moveNoReplace(outputPath, full); rc != 0) {
    b.log.Line("移动产物失败: %v", dyn::SystemError("rename " + outputPath + " " + full, rc));
    return "";
  }
  b.log.Line("产物已收集到 %s", rel);
  reportLinksLeadingOut(b, full);
  if (const std::string err = checksum::WriteSums(full); !err.empty())
    b.log.Line("计算产物校验和失败: %s", err);
  return rel;
}

// The script must exist and carry at least one execute permission bit; it is
// named in messages as configured.
bool scriptUsable(const Build& b, const std::string& scriptPath, const std::string& configured) {
  struct stat st;
  if (::stat(scriptPath.c_str(), &st) != 0) {
    b.log.Failure("编译脚本不存在: %s", configured);
    return false;
  }
  if ((st.st_mode & 0111) == 0) {
    b.log.Failure("编译脚本没有可执行权限: %s", configured);
    return false;
  }
  return true;
}

}  // namespace

// Starts the script and waits until it has ended and nothing of it is left.
// While it runs it is listed in jobs_, where Cancel finds it, and its handle
// is noted down, where the next start of the service finds it should this
// one die.
std::pair<JobEnd, dyn::Error> Manager::Impl::runJob(const ScriptJob& job, detail::RunRecord record) {
  if (dyn::Error err = detail::WriteRunRecord(cfg_.Workdir, record)) return {JobEnd{}, err};
  auto [started, err] = executor_->Start(job, [&](const JobHandle& handle) {
    record.executor = handle.executor;
    if (handle.executor == "local") {
      record.pgid = static_cast<pid_t>(std::stol(handle.id));
      record.pgidStart = detail::ProcessStartTime(record.pgid);
    } else {
      record.jobId = handle.id, record.jobName = handle.name;
    }
    if (dyn::Error noted = detail::WriteRunRecord(cfg_.Workdir, record))
      qel::Logf("build #%d: %v", job.id, noted);
  });
  if (err) return {JobEnd{}, err};
  // The note keeps the ended group's id: its leader's start time tells a
  // reused id apart.
  return {waitJob(job.id, std::move(started)), dyn::Error()};
}

JobEnd Manager::Impl::waitJob(std::int64_t id, std::shared_ptr<Job> job) {
  setJob(id, job);
  // Cancelled or stopped before the job was listed.
  if (isCancelled(id)) job->Kill();
  if (stopping()) executor_->Outlives() ? job->Detach() : job->Kill();
  const JobEnd end = job->Wait();
  setJob(id, nullptr);
  return end;
}

namespace {

// How the build ends once its script has: cancelled, failed as the executor
// or the script said, or as the script's exit says, with its output collected.
Manager::Outcome finishBuild(const Config& cfg, const Build& b, const JobEnd& end, bool cancelled,
                             const std::string& artifactDir, const std::string& outputPath) {
  if (cancelled || end.kind == JobEnd::Kind::Killed) {
    b.log.Line("编译已被取消");
    return {std::string(db::StatusCancelled), ""};
  }
  std::string status(db::StatusSuccess);
  if (end.kind == JobEnd::Kind::Failed || end.kind == JobEnd::Kind::Lost) {
    b.log.Line("%s", end.reason);
    status = db::StatusFailed;
  } else if (!end.success) {
    b.log.Line("编译脚本退出: %v", end.exit);
    status = db::StatusFailed;
  }
  return {status, collect(cfg, b, artifactDir, outputPath)};
}

}  // namespace

Manager::Impl::LogFile Manager::Impl::openLog(std::int64_t id) {
  LogFile log;
  log.rel = dyn::Sprintf("logs/%d.log", id);
  log.path = detail::joinPath({cfg_.Workdir, log.rel});
  // Appending: a cluster job appends the script's output to the same file
  // from another host, and our lines must go after it, never over it.
  log.fd = proc::Fd(::open(log.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (!log.fd.Valid()) log.openError = errno;
  return log;
}

Manager::Impl::Outcome Manager::Impl::exec(std::int64_t id, const std::string& repo,
                                           const std::string& branch, const std::string& commit,
                                           const std::string& argText, const LogFile& logFile) {
  const Outcome failed{std::string(db::StatusFailed), ""};
  if (!logFile.fd.Valid()) {
    qel::Logf("build #%d: open log: %v", id, dyn::SystemError("open " + logFile.path, logFile.openError));
    return failed;
  }
  const BuildLog log(id, logFile.fd.Get());
  // An orderly stop ends the build where it stands, and says so last.
  auto stopped = [&] {
    if (!stopping()) return false;
    log.Line("%s", StopLogLine);
    return true;
  };
  if (stopped()) return failed;

  const Build b{id, detail::joinPath({cfg_.RepoDir, repo}),
                detail::joinPath({cfg_.Workdir, "builds", repo, branch}), log};
  detail::RunRecord record;
  record.id = id;
  record.bootId = detail::CurrentBootId();
  record.worktree = b.worktree;
  if (dyn::Error err = detail::WriteRunRecord(cfg_.Workdir, record)) qel::Logf("build #%d: %v", id, err);
  // Each git command is bounded in time and, while it runs, is what a cancel
  // kills (with everything it started). Its process group is noted down as
  // the script's is: a git of a dead service often works in the repository,
  // where nothing else would find it. The note of a git that has ended stays
  // until the next git or the script replaces it; its leader's start time
  // tells a reused group id apart.
  const proc::RunControl git{.timeout = cfg_.GitTimeout,
                             .started = [this, id, &record](const std::shared_ptr<proc::Child>& child) {
                               setProc(id, child);
                               if (isCancelled(id)) child->KillGroup(SIGKILL);
                               record.gitPgid = child->Pid();
                               record.gitPgidStart = detail::ProcessStartTime(child->Pid());
                               if (dyn::Error err = detail::WriteRunRecord(cfg_.Workdir, record)) {
                                 qel::Logf("build #%d: %v", id, err);
                               }
                             }};
  const bool checkedOut = checkout(b, commit, git);
  setProc(id, nullptr);
  record.gitPgid = 0;
  if (stopped()) return failed;
  if (!checkedOut) {
    if (!isCancelled(id)) return failed;
    log.Line("编译已被取消");
    return {std::string(db::StatusCancelled), ""};
  }

  const std::string outputPath = detail::joinPath({b.worktree, cfg_.OutputDir});
  std::error_code ignored;
  std::filesystem::remove_all(outputPath, ignored);

  // The text was checked when the task was made.
  const std::vector<std::string> words = SplitArgs(argText);

  const std::string scriptPath = detail::joinPath({b.worktree, cfg_.BuildScript});
  if (!scriptUsable(b, scriptPath, cfg_.BuildScript)) return failed;

  const std::string artifactDir = plannedArtifactDir(cfg_, id, repo, branch, commit);
  record.artifactDir = artifactDir;
  log.Line("$ %s %s", cfg_.BuildScript, argText);
  ScriptJob job{
      .id = id,
      .repo = repo,
      .argv = {scriptPath},
      .cwd = detail::dirName(scriptPath),
      .env = {dyn::Sprintf("VORNAKE_TASK_ID=%d", id), "VORNAKE_REPO=" + repo, "VORNAKE_BRANCH=" + branch,
              "VORNAKE_COMMIT=" + commit, "VORNAKE_OUTPUT_DIR=" + outputPath},
      .logFile = logFile.path,
      .logFd = logFile.fd.Get(),
      .wanted = [this, id] { return !isCancelled(id) && !stopping(); }};
  job.argv.insert(job.argv.end(), words.begin(), words.end());
  if (!cfg_.CacheDir.empty()) {
    const std::string cache = detail::joinPath({cfg_.CacheDir, repo});
    if (dyn::Error err = makeDirs(cache, 0755)) log.Line("%v", err);
    job.env.push_back("VORNAKE_CACHE_DIR=" + cache);
  }
  auto [end, startErr] = runJob(job, record);
  if (startErr) {
    log.Failure("启动编译脚本失败: %v", startErr);
    return failed;
  }
  if (end.kind == JobEnd::Kind::Detached) return {"", ""};
  if (stopped()) return failed;
  return finishBuild(cfg_, b, end, isCancelled(id), artifactDir, outputPath);
}

Manager::Impl::Outcome Manager::Impl::resume(std::int64_t id, const detail::RunRecord& record) {
  const Outcome failed{std::string(db::StatusFailed), ""};
  const std::string logFile = detail::joinPath({cfg_.Workdir, dyn::Sprintf("logs/%d.log", id)});
  // The job may still be writing its output: ours goes after it, appended.
  proc::Fd fd(::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.Valid()) {
    qel::Logf("build #%d: open log: %v", id, dyn::SystemError("open " + logFile, errno));
    return failed;
  }
  const BuildLog log(id, fd.Get());
  const Build b{id, "", record.worktree, log};
  std::unique_ptr<Job> attached =
      executor_->Attach(id, JobHandle{record.executor, record.jobId, record.jobName}, logFile);
  if (!attached) {
    log.Failure("%s", "无法重新接管编译作业");
    return failed;
  }
  qel::Logf("build #%d: watching its cluster job %s (%s) again", id, record.jobId, record.jobName);
  const JobEnd end = waitJob(id, std::move(attached));
  if (end.kind == JobEnd::Kind::Detached) return {"", ""};
  return finishBuild(cfg_, b, end, isCancelled(id), record.artifactDir,
                     detail::joinPath({record.worktree, cfg_.OutputDir}));
}

}  // namespace vornake::builder
