// Rebuild: a new task with an ended (or any) task's repository, branch,
// commit, arguments and memo, queued like a created one.
#include <string>

#include "internal/builder/builder.h"
#include "internal/db/db.h"
#include "internal/handler/detail.h"
#include "internal/handler/paths.h"
#include "internal/handler/reply.h"
#include "internal/handler/tasks.h"
#include "sqon/sqon.h"
#include "zub/zub.h"

namespace vornake::handler::detail {

namespace {

// The memo bound of a created task. Rebuilds of rebuilds each add a prefix,
// so the stored text is cut back to it at a character boundary.
constexpr std::size_t kMaxMemoChars = 1000;

std::string boundedMemo(const std::string& memo) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < memo.size(); ++i) {
    if ((static_cast<unsigned char>(memo[i]) & 0xC0) == 0x80) continue;
    if (++chars > kMaxMemoChars) return memo.substr(0, i);
  }
  return memo;
}

Result handleRebuild(Args& a, net::ResponseWriter&, net::Request&) {
  const auto id = Get<param::Int64>(a, "id");
  const auto row = buildRecord(id);
  if (!row || row->empty()) return refuse(404, texts::TaskNotFound);
  // The repository may have gone since; a task is only made for one there is.
  if (!repoPath(row->Str("repo")).second) return refuse(404, texts::RepoNotFound);
  const std::string memo = boundedMemo("rebuild of #" + std::to_string(id) + ": " + row->Str("memo"));
  const auto inserted = sqon::Exec(
      *env().DB,
      "INSERT INTO builds(repo,branch,commit_hash,commit_msg,args,memo,status,created_at,trigger) "
      "VALUES(?,?,?,?,?,?,?,?,?)",
      row->Str("repo"), row->Str("branch"), row->Str("commit_hash"), row->Str("commit_msg"), row->Str("args"),
      memo, std::string(db::StatusQueued), db::Now(), std::string(db::TriggerRebuild));
  const std::int64_t newId = sqon::LastInsertId(inserted);
  env().BM->Submit(newId);
  return zub::Reply(200).WithData(dyn::Map{{"id", dyn::Value::OfInt64(newId)}});
}

}  // namespace

void registerRebuildAPI() {
  zub::Register(zub::api::New("/api/builds/{id}/rebuild")
                    ->WithHandlers(zub::handler::POST()
                                       ->WithHelp(texts::HelpRebuild.Key())
                                       ->WithParams(idParam())
                                       ->WithActions(handleRebuild)));
}

}  // namespace vornake::handler::detail
