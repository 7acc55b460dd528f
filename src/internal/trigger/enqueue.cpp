#include "internal/trigger/enqueue.h"

#include <exception>

#include "internal/db/db.h"
#include "internal/gitutil/gitutil.h"
#include "qel/qel.h"
#include "tov/tov.h"

namespace vornake::trigger {

namespace {

// "push A..B" replaced by a newer push to C reads "push A..C".
std::string mergedMemo(const std::string& replaced, const std::string& memo) {
  constexpr std::string_view push = "push ";
  const auto dots = replaced.find("..");
  if (!replaced.starts_with(push) || !memo.starts_with(push) || dots == std::string::npos) return memo;
  const auto newDots = memo.find("..");
  if (newDots == std::string::npos) return memo;
  return replaced.substr(0, dots) + memo.substr(newDots);
}

}  // namespace

bool BuiltBefore(sqon::Operator& db, const std::string& repo, const std::string& hash,
                 const std::string& args) {
  // Stored hashes are abbreviated as git abbreviated them then: a prefix of
  // the full one.
  const auto row = sqon::QueryRow(db,
                                  "SELECT id FROM builds WHERE repo=? AND status='success' AND "
                                  "COALESCE(args,'')=? AND commit_hash<>'' AND "
                                  "substr(?,1,length(commit_hash))=commit_hash LIMIT 1",
                                  repo, args, hash);
  return row && !row->empty();
}

std::int64_t Enqueue(sqon::Operator& db, builder::Manager& bm, const std::string& repoDir,
                     const TaskRequest& r) {
  try {
    if (r.skipIfBuilt && BuiltBefore(db, r.repo, r.hash, r.args)) {
      qel::Dbgf("trigger: %s %s %s already built with %q", r.repo, r.branch, r.hash, r.args);
      return 0;
    }
    if (const auto [words, refused] = builder::ValidateArgs(r.args); refused) {
      qel::Logf("trigger: %s %s: %v", r.repo, r.branch, refused);
      return 0;
    }
    const auto commit = gitutil::VerifyCommit(repoDir + "/" + r.repo, r.hash);
    if (commit.error) {
      qel::Logf("trigger: %s %s: %v", r.repo, r.branch, commit.error);
      return 0;
    }
    std::string memo = r.memo;
    const auto waiting = sqon::QueryRow(db,
                                        "SELECT id, memo FROM builds WHERE repo=? AND branch=? AND "
                                        "COALESCE(args,'')=? AND trigger=? AND status='queued' "
                                        "ORDER BY id DESC LIMIT 1",
                                        r.repo, r.branch, r.args, std::string(r.trigger));
    if (waiting && !waiting->empty()) {
      // The manager has read the waiting task's commit already: it is
      // cancelled and queued anew rather than edited in place. Should it
      // have started meanwhile, it builds on and the new task waits.
      if (!bm.Cancel(waiting->Int("id"))) memo = mergedMemo(waiting->Str("memo"), memo);
    }
    const auto inserted = sqon::Exec(
        db,
        "INSERT INTO builds(repo,branch,commit_hash,commit_msg,args,memo,status,created_at,trigger) "
        "VALUES(?,?,?,?,?,?,?,?,?)",
        r.repo, r.branch, commit.value.hash, commit.value.subject, r.args, memo,
        std::string(db::StatusQueued), db::Now(), std::string(r.trigger));
    const std::int64_t id = sqon::LastInsertId(inserted);
    bm.Submit(id);
    qel::Logf("trigger: %s %s %s queued as #%d (%s)", r.repo, r.branch, commit.value.hash, id, memo);
    return id;
  } catch (...) {
    qel::Logf("trigger: %s %s: %v", r.repo, r.branch, tov::ErrorOf(std::current_exception()));
    return 0;
  }
}

}  // namespace vornake::trigger
