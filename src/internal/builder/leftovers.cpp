#include <sys/stat.h>

#include "internal/builder/builder.h"
#include "internal/builder/paths.h"
#include "internal/builder/runrecord.h"
#include "internal/db/db.h"
#include "qel/qel.h"
#include "sys/path.h"

namespace vornake::builder {

namespace {

// The recorded artifact directory when it is one of ours and exists.
std::string existingArtifactDir(const std::string& workdir, const std::string& recorded) {
  if (!recorded.starts_with("artifacts/") || sys::CleanPath(recorded) != recorded) return "";
  struct stat st;
  const std::string full = detail::joinPath({workdir, recorded});
  return ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? recorded : "";
}

// Kills a process group a build of a dead service noted, unless its id has
// been reused since (its leader started at another time).
void killLeftGroup(std::int64_t id, const char* whose, pid_t pgid, std::uint64_t leaderStart) {
  if (pgid <= 0) return;
  if (detail::KillGroupAndWait(pgid, leaderStart)) {
    qel::Logf("build #%d: killed %s process group %d left by an earlier run", id, std::string(whose),
              static_cast<std::int64_t>(pgid));
  } else {
    qel::Logf("build #%d: %s process group %d has ended; its id belongs to another process now, left alone",
              id, std::string(whose), static_cast<std::int64_t>(pgid));
  }
}

}  // namespace

std::vector<std::int64_t> SettleLeftovers(const std::string& workdir, sqon::Operator& db,
                                          std::string_view executor) {
  std::vector<std::int64_t> kept;
  const std::string boot = detail::CurrentBootId();
  for (const auto& r : detail::ReadRunRecords(workdir)) {
    // A job handed to the cluster goes on without us; the build is taken up
    // again, unless the executor changed since (nobody would watch it).
    if (r.status.empty() && r.executor == "slurm" && !r.jobName.empty()) {
      if (executor == r.executor) {
        kept.push_back(r.id);
        continue;
      }
      qel::Logf("build #%d: its cluster job %s (%s) is not watched by the %s executor; the build fails", r.id,
                r.jobId, r.jobName, std::string(executor));
    }
    // Group ids of an earlier boot mean nothing now.
    if (!boot.empty() && r.bootId == boot) {
      killLeftGroup(r.id, "the script's", r.pgid, r.pgidStart);
      // git works in the repository as often as in the worktree (worktree
      // add, prune): only its noted group finds it there.
      killLeftGroup(r.id, "git's", r.gitPgid, r.gitPgidStart);
      // A script or a git command started but not noted down yet: whatever
      // still works in the build's worktree.
      if (r.status.empty() && r.worktree.starts_with("/")) detail::KillWorkingIn(r.worktree);
    }
    const std::string artifacts = existingArtifactDir(workdir, r.artifactDir);
    if (r.status == db::StatusCancelled) {
      sqon::Exec(db, "UPDATE builds SET status=?, finished_at=? WHERE id=? AND status='running'", r.status,
                 db::Now(), r.id);
    } else if (!r.status.empty()) {
      sqon::Exec(db,
                 "UPDATE builds SET status=?, finished_at=?, artifact_dir=? WHERE id=? AND status='running'",
                 r.status, db::Now(), artifacts, r.id);
    } else if (!artifacts.empty()) {
      sqon::Exec(db, "UPDATE builds SET artifact_dir=? WHERE id=? AND status='running'", artifacts, r.id);
    }
    detail::RemoveRunRecord(workdir, r.id);
  }
  return kept;
}

}  // namespace vornake::builder
