// Build tasks: create, list, show, cancel, delete, and the status catalogue.
// Every client value reaches SQL as a "?" argument; the only SQL text chosen
// per request is the order column, taken from a fixed table of sort keys.
#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "common/pager.h"
#include "internal/builder/builder.h"
#include "internal/checksum/checksum.h"
#include "internal/db/db.h"
#include "internal/gitutil/gitutil.h"
#include "internal/handler/detail.h"
#include "internal/handler/paths.h"
#include "internal/handler/reply.h"
#include "internal/handler/tasks.h"
#include "net/url.h"
#include "qel/qel.h"
#include "sqon/sqon.h"
#include "zub/zub.h"

namespace vornake::handler::detail {

namespace {

// Lists the artifact_dir and log_path columns only so that toRecord can turn them into the
// artifacts and log flags. The stored paths are never sent in a list reply.
constexpr std::string_view listColumns =
    "SELECT id,repo,branch,commit_hash,commit_msg,args,memo,status,created_at,started_at,finished_at,"
    "artifact_dir,log_path,trigger FROM builds";

// These are the sort keys the list pager is built with in listHandler. Each one has an entry in
// sortFunc's column map.
const std::vector<std::string>& sortKeys() {
  static const std::vector<std::string> keys{"created", "repo", "branch"};
  return keys;
}

// The memo limit counts UTF-8 characters, while the args and commit limits below count bytes.
constexpr std::size_t kMaxMemoChars = 1000;
constexpr std::size_t kMaxArgsBytes = 4096;
constexpr std::size_t kMaxCommitBytes = 256;

// Characters of a UTF-8 text: every byte that does not continue a sequence.
std::size_t utf8Length(std::string_view text) {
  // A byte counts unless its top two bits are 10. For example, "é" is encoded as 0xC3 0xA9, and
  // 0xA9 & 0xC0 is 0x80, so it counts as one character.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

Result handleBuildCreate(Args& a, net::ResponseWriter&, net::Request&) {
  const auto repo = Get<std::string>(a, "repo");
  const auto branch = Get<std::string>(a, "branch");
  const auto commit = Get<std::string>(a, "commit");
  const auto argText = Get<std::string>(a, "args");
  const auto memo = Get<std::string>(a, "memo");

  // Every task's fields are stored and listed again and again: their size is
  // bounded before anything else is done with them.
  if (utf8Length(memo) > kMaxMemoChars) return refuse(400, texts::MemoTooLong);
  // Args are measured in raw bytes, so multibyte text reaches this limit sooner than the memo
  // limit.
  if (argText.size() > kMaxArgsBytes) return refuse(400, texts::ArgsTooLong);
  if (commit.size() > kMaxCommitBytes) return refuse(400, texts::CommitTooLong);

  // repoPath gives the repository directory together with a found flag. An unknown repository is
  // refused before the branch name is checked.
  const auto [dir, ok] = repoPath(repo);
  if (!ok) return refuse(404, texts::RepoNotFound);
  if (!safeBranch(branch)) return refuse(400, texts::InvalidBranch);
  // Checked again when the commit is verified; here it keeps such a text from
  // reaching git at all.
  if (hasControlBytes(commit)) return refuse(400, texts::InvalidCommit, {dyn::Value(commit)});

  // The branch lookup and the commit verification come back as two separate results. A branch
  // lookup error is logged and answered with 500, while a missing branch is a 404.
  auto [onBranch, verified] = gitutil::BranchAndCommit(dir, branch, commit);
  if (onBranch.error) {
    qel::Logf("handleBuildCreate.Branches(repo=%s): %v", repo, onBranch.error);
    return refuse(500, onBranch.error);
  }
  if (!onBranch.value) return refuse(404, texts::BranchNotFound);

  // What verification refuses is a reference that names no commit.
  if (verified.error) return refuse(400, texts::InvalidCommit, {dyn::Value(commit)});
  // Only the error from ValidateArgs decides anything here. The args are stored as the original
  // text, not as the parsed words.
  if (auto [words, err] = builder::ValidateArgs(argText); err) return refuse(400, err);

  // The stored hash and message come from verification, not from the client's commit text. Every
  // task starts out queued and stamped with the current time.
  const auto inserted =
      sqon::Exec(*env().DB,
                 "INSERT INTO builds(repo,branch,commit_hash,commit_msg,args,memo,status,created_at) "
                 "VALUES(?,?,?,?,?,?,?,?)",
                 repo, branch, verified.value.hash, verified.value.subject, argText, memo,
                 std::string(db::StatusQueued), db::Now());
  // The new row's id is both handed to the build manager and returned to the client.
  const std::int64_t id = sqon::LastInsertId(inserted);
  // The row exists before the manager hears of it, so it always finds it.
  env().BM->Submit(id);
  return zub::Reply(200).WithData(dyn::Map{{"id", dyn::Value::OfInt64(id)}});
}

Result handleBuildList(Args& a, net::ResponseWriter&, net::Request&) {
  std::string sql(listColumns);
  std::vector<std::string> conds;
  sqon::Args vals;
  // An empty value adds no condition. For each non-empty filter, the condition and its argument
  // are appended together, so conds and vals stay in step.
  const auto filter = [&](std::string_view name, const char* cond, std::string_view widen) {
    std::string v = Get<std::string>(a, name);
    if (v.empty()) return;
    // A bare date covers its whole day.
    if (!widen.empty() && v.size() == 10) v += widen;
    conds.emplace_back(cond);
    vals.emplace_back(std::move(v));
  };
  filter("status", "status=?", "");
  filter("repo", "repo=?", "");
  filter("branch", "branch=?", "");
  filter("trigger", "trigger=?", "");
  filter("start", "created_at>=?", " 00:00:00");
  filter("end", "created_at<=?", " 23:59:59");
  // With status and repo given, this appends " WHERE status=? AND repo=?", and vals holds the two
  // values in the same order.
  for (std::size_t i = 0; i < conds.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conds[i];

  // GetPager reads the paging and sort parameters that listHandler added to this handler. sortFunc
  // maps the sort key to a column, and the count memo is shared across requests through env().
  auto pager = common::GetPager(a).WithSortFunc(sortFunc).WithCountMemo(env().Counts.get());
  sqon::Rows rows = pager.Query(*env().DB, sql, vals);

  common::Paginated page;
  // Total is read after Query has run.
  page.Total = pager.Total();
  page.Head = buildListHead(a.Localizer());
  // UpdateSortHeader marks the current sort on the column head that buildListHead just built.
  pager.UpdateSortHeader(page.Head);
  // The callback returns true for each row, and each row goes through toRecord, so paths appear
  // only as flags.
  sqon::FetchRow(rows, [&](sqon::Record row) {
    page.List.push_back(toRecord(row));
    return true;
  });
  // The page is held by a shared pointer to const so that the copied JSONSource lambda can write
  // it after this function returns.
  auto result = std::make_shared<const common::Paginated>(std::move(page));
  return zub::Reply(200).WithData(
      zub::JSONSource{[result](dyn::JsonWriter& w) { common::WriteJSON(w, *result); }});
}

Result handleBuildShow(Args& a, net::ResponseWriter&, net::Request&) {
  const auto id = Get<param::Int64>(a, "id");
  const auto row = buildRecord(id);
  if (!row || row->empty()) return refuse(404, texts::TaskNotFound);
  sqon::Record task = toRecord(*row);
  // A build that has ended while its final status is still being written
  // is answered as ended, as cancel and delete treat it.
  const auto ended =
      env().BM && row->Str("status") == db::StatusRunning ? env().BM->FinalOutcome(id) : std::nullopt;
  // The ended outcome overrides both the status and the artifacts flag, since the row may still
  // hold the running values.
  if (ended) task.Set("status", ended->status), task.Set("artifacts", !ended->artifactDir.empty());
  return zub::Reply(200).WithData(dyn::Value(sqon::ToDyn(task)));
}

// Why the manager refused to cancel task id, read from the task itself: it
// refuses only a task that does not exist and one that has ended.
zub::Reply cancelRefusal(std::int64_t id) {
  const auto row = buildRecord(id);
  if (!row || row->empty()) return refuse(404, texts::TaskNotFound);
  const auto ended = env().BM->FinalOutcome(id);
  // The reported status prefers the manager's final outcome over the row, which may still say
  // running.
  return refuse(400, texts::TaskEnded, {dyn::Value(ended ? ended->status : row->Str("status"))});
}

Result handleBuildCancel(Args& a, net::ResponseWriter&, net::Request&) {
  const auto id = Get<param::Int64>(a, "id");
  // A true result from Cancel leads to cancelRefusal, which looks up the task to choose between
  // 404 and 400. A false result answers 200.
  if (env().BM->Cancel(id)) return cancelRefusal(id);
  return zub::Reply(200);
}

// Removes a stored path below the work directory. Stored paths come from the
// builder, yet a row edited by hand must not turn a recursive delete onto the
// work directory itself or anything outside it.
void removeBelowWorkdir(const std::string& stored, bool recursive) {
  const std::string& root = env().Workdir;
  // The check below runs on the cleaned path. A stored value is accepted only if its cleaned form
  // lies strictly below root, so the root itself, with nothing after the slash, is rejected too.
  const std::string path = net::CleanPath(root + "/" + stored);
  if (!path.starts_with(root + "/")) return;
  // Errors go into ec and are not looked at. A missing file neither throws nor stops the row from
  // being deleted.
  std::error_code ec;
  if (recursive) {
    std::filesystem::remove_all(path, ec);
  } else {
    std::filesystem::remove(path, ec);
  }
}

Result handleBuildDelete(Args& a, net::ResponseWriter&, net::Request&) {
  const auto id = Get<param::Int64>(a, "id");
  const auto row = buildRecord(id);
  if (!row || row->empty()) return refuse(404, texts::TaskNotFound);
  const std::string status = row->Str("status");
  std::string artifactDir = row->Str("artifact_dir");
  // A queued or running row may belong to a build that has already ended. Only a final outcome
  // from the manager lets deletion go on, otherwise the answer is 409.
  if (status == db::StatusQueued || status == db::StatusRunning) {
    // A build that has ended while its final status is still being written
    // counts as ended.
    const auto ended = env().BM ? env().BM->FinalOutcome(id) : std::nullopt;
    if (!ended) return refuse(409, texts::TaskNotEnded);
    // The artifact directory comes from the outcome because the row may not have it yet.
    artifactDir = ended->artifactDir;
  }
  // Files already gone are no reason to keep the row.
  if (!artifactDir.empty()) {
    removeBelowWorkdir(artifactDir, true);
    // The checksum file lives at the path SumsPath derives from the artifact directory, and it is
    // removed as a single file.
    removeBelowWorkdir(checksum::SumsPath(artifactDir), false);
  }
  if (const auto log = row->Str("log_path"); !log.empty()) removeBelowWorkdir(log, false);
  sqon::Exec(*env().DB, "DELETE FROM builds WHERE id=?", id);
  // storedPath consults the Ended cache before the database, so the deleted task's paths are
  // dropped from it here.
  env().Ended->Forget(id);
  return zub::Reply(200);
}

Result handleBuildStatuses(Args&, net::ResponseWriter&, net::Request&) {
  return zub::Reply(200).WithData(dyn::Value(sqon::ToDyn(db::Statuses())));
}

param::Typed<std::string>::Ptr textParam(std::string_view name, const texts::Text& help) {
  return param::New<std::string>(name)->WithHelp(help.Key());
}

zub::handler::Handler::Ptr listHandler() {
  auto h = zub::handler::GET()
               ->WithHelp(texts::HelpBuildList.Key())
               ->WithParams(textParam("status", texts::FilterStatus)
                                ->WithCheckers(param::ValueIsOneOf<std::string>(std::vector<std::string>{
                                    // The status filter accepts only these five statuses, the same
                                    // values handleBuildList compares against.
                                    std::string(db::StatusQueued), std::string(db::StatusRunning),
                                    std::string(db::StatusSuccess), std::string(db::StatusFailed),
                                    std::string(db::StatusCancelled)})),
                            textParam("repo", texts::FilterRepo), textParam("branch", texts::FilterBranch),
                            textParam("trigger", texts::FilterTrigger)
                                ->WithCheckers(param::ValueIsOneOf<std::string>(std::vector<std::string>{
                                    std::string(db::TriggerManual), std::string(db::TriggerPush),
                                    std::string(db::TriggerSchedule), std::string(db::TriggerRebuild)})),
                            textParam("start", texts::FilterStart), textParam("end", texts::FilterEnd))
               ->WithActions(handleBuildList);
  // The pager's own parameters are added to the list handler, so GetPager in handleBuildList finds
  // them in Args. Its sort keys come from sortKeys, and descending order is switched on.
  const auto pager = common::NewPager(20).WithSortKeys(sortKeys()).WithOrderDesc(true);
  for (const auto& p : pager.Params()) h->WithParams(p);
  return h;
}

}  // namespace

param::Typed<param::Int64>::Ptr idParam() {
  // Ids must be positive, so zero and negative ids are refused before any handler runs.
  return param::New<param::Int64>("id")
      ->WithCheckers(param::ValueGreaterThan<param::Int64>(0))
      ->WithHelp(texts::ParamTaskId.Key());
}

std::optional<sqon::Record> buildRecord(std::int64_t id) {
  // Callers treat both no record and an empty record as a missing task.
  return sqon::QueryRow(*env().DB, "SELECT * FROM builds WHERE id=?", id);
}

std::optional<std::string> storedPath(std::int64_t id, Stored which) {
  const auto pick = [which](const db::EndedPaths::Paths& p) {
    return which == Stored::log ? p.log : p.artifacts;
  };
  db::EndedPaths& ended = *env().Ended;
  // A task whose paths are cached answers without a query.
  if (const auto known = ended.Find(id)) return pick(*known);
  // The ticket is taken before the row is read and is passed to Remember with the paths read
  // afterwards.
  const auto ticket = ended.Take();
  const auto row =
      sqon::QueryRow(*env().DB, "SELECT status, log_path, artifact_dir FROM builds WHERE id=?", id);
  // No row gives nullopt, which callers answer as task not found. An empty string instead means
  // the path has not been written yet.
  if (!row) return std::nullopt;
  db::EndedPaths::Paths paths{row->Str("log_path"), row->Str("artifact_dir")};
  std::string found = pick(paths);
  // Only a task in a final status is cached, since a running task's paths may still change.
  if (db::IsFinal(row->Str("status"))) ended.Remember(id, std::move(paths), ticket);
  return found;
}

sqon::Record toRecord(const sqon::Record& row) {
  sqon::Record out;
  // Each member is copied as text except id, and the two paths become booleans.
  out.Set("id", row.Int("id"));
  static const std::pair<const char*, const char*> texts[] = {
      {"repo", "repo"},          {"branch", "branch"},
      {"commit", "commit_hash"}, {"commitMsg", "commit_msg"},
      {"args", "args"},          {"memo", "memo"},
      {"status", "status"},      {"created", "created_at"},
      {"started", "started_at"}, {"finished", "finished_at"},
      {"trigger", "trigger"},
  };
  for (const auto& [member, column] : texts) out.Set(member, row.Str(column));
  out.Set("artifacts", !row.Str("artifact_dir").empty());
  out.Set("log", !row.Str("log_path").empty());
  return out;
}

sqon::Records buildListHead(const zub::internal::LocalizerPtr& localizer) {
  const auto name = [&](const texts::Text& text) { return texts::In(localizer, text); };
  return {
      {{"id", "id"}, {"name", "ID"}, {"width", 70}},
      {{"id", "repo"}, {"name", name(texts::ColumnRepo)}},
      {{"id", "branch"}, {"name", name(texts::ColumnBranch)}},
      {{"id", "commit"}, {"name", name(texts::ColumnCommit)}, {"width", 120}},
      {{"id", "args"}, {"name", name(texts::ColumnArgs)}},
      {{"id", "memo"}, {"name", name(texts::Memo)}},
      {{"id", "created"}, {"name", name(texts::ColumnCreated)}, {"width", 175}},
      {{"id", "started"}, {"name", name(texts::ColumnStarted)}, {"width", 175}},
      {{"id", "finished"}, {"name", name(texts::ColumnFinished)}, {"width", 175}},
      {{"id", "status"}, {"name", name(texts::ColumnStatus)}, {"width", 90}},
  };
}

common::Order sortFunc(const std::string& key, std::optional<bool> desc) {
  static const std::map<std::string, std::string, std::less<>> columns{
      {"created", "created_at"}, {"repo", "repo"}, {"branch", "branch"}};
  const auto it = columns.find(key);
  // A key missing from the map is passed on unchanged, and a missing direction means ascending.
  return {it != columns.end() ? it->second : key, desc.value_or(false)};
}

void registerBuildAPIs() {
  zub::Register(
      zub::api::New("/api/builds")
          ->WithHandlers(zub::handler::POST()
                             ->WithHelp(texts::HelpBuildCreate.Key())
                             ->WithParams(textParam("repo", texts::ParamRepo)->IsRequired(),
                                          textParam("branch", texts::ParamBranch)->IsRequired(),
                                          textParam("commit", texts::ParamCommit)->IsRequired(),
                                          textParam("args", texts::ParamArgs), textParam("memo", texts::Memo))
                             ->WithActions(handleBuildCreate),
                         listHandler()));

  zub::Register(zub::api::New("/api/builds/{id}")
                    ->WithHandlers(zub::handler::GET()
                                       ->WithHelp(texts::HelpBuildShow.Key())
                                       ->WithParams(idParam())
                                       ->WithActions(handleBuildShow),
                                   zub::handler::DELETE()
                                       ->WithHelp(texts::HelpBuildDelete.Key())
                                       ->WithParams(idParam())
                                       ->WithActions(handleBuildDelete)));

  // The log endpoint is registered next to the task endpoints.
  registerLogAPI();

  zub::Register(zub::api::New("/api/builds/{id}/cancel")
                    ->WithHandlers(zub::handler::POST()
                                       ->WithHelp(texts::HelpBuildCancel.Key())
                                       ->WithParams(idParam())
                                       ->WithActions(handleBuildCancel)));

  registerRebuildAPI();
  registerArtifactAPIs();
  registerArchiveAPI();

  // The statuses endpoint takes no parameters and returns db::Statuses() as it is.
  zub::Register(
      zub::api::New("/api/builds/statuses")
          ->WithHandlers(
              zub::handler::GET()->WithHelp(texts::HelpStatuses.Key())->WithActions(handleBuildStatuses)));
}

}  // namespace vornake::handler::detail
