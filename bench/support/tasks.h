// Queued task rows of repository "fw" as the create endpoint inserts them,
// for the build benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include "internal/db/db.h"
#include "sqon/sqon.h"

namespace benchsupport {

inline std::int64_t InsertTask(sqon::Operator& db, const std::string& branch, const std::string& commit,
                               const std::string& args) {
  auto res = sqon::Exec(db,
                        "INSERT INTO builds(repo,branch,commit_hash,commit_msg,args,memo,status,created_at) "
                        "VALUES('fw',?,?,'',?,'','queued',?)",
                        branch, commit, args, vornake::db::Now());
  return sqon::LastInsertId(res);
}

}  // namespace benchsupport
