// texts: the service's own texts, each in its two languages, in one table:
// the refusals of its endpoints, the help texts of the API reference and the
// column names of the task list.
//
// The Chinese form is what replies carry, byte for byte, and part of the API;
// it is also the key under which the English form is found. Start-up loads
// English() as the framework's English catalogue, so a request whose
// Accept-Language matches English reads the English form, and every other
// request (no preference, Chinese, a language without a match) the Chinese
// one. Texts with verbs (%s) are templates; both forms take the same
// arguments. Numbers inside a text are written out, never passed as
// arguments, which the framework would print with digit grouping.
//
//   return zub::Reply(404).WithHelp(texts::TaskNotFound.Key());
//   return zub::Reply(400).WithHelp(texts::InvalidCommit.Key(), {ref});
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "zub/internal/i18n.h"

namespace common::texts {

// Both forms point into string literals of static storage, so a Text can be constexpr. Key copies
// the Chinese form, which is also the catalogue key, into a string a reply can own.
struct Text {
  std::string_view zh;
  std::string_view en;

  // The template a reply or a declaration carries.
  std::string Key() const { return std::string(zh); }
};

// Refusals.
inline constexpr Text TaskNotFound{"任务不存在", "no such task"};
// Texts without a verb are passed as the key alone, like TaskNotFound in the example at the top.
inline constexpr Text TaskNotEnded{"任务尚未结束，请先取消", "the task has not ended; cancel it first"};
// A template: each form holds one %s, filled from the same argument list, so a verb added to one
// form must be added to the other.
inline constexpr Text TaskEnded{"任务已结束（%s），无法取消",
                                "the task has ended (%s) and cannot be cancelled"};
inline constexpr Text LogNotWritten{"日志尚未生成", "the log has not been written yet"};
inline constexpr Text NoArtifacts{"该任务没有产物", "the task has no artifacts"};
inline constexpr Text InvalidPath{"非法路径", "invalid path"};
inline constexpr Text FileNotFound{"文件不存在", "no such file"};
inline constexpr Text RepoNotFound{"仓库不存在", "no such repository"};
inline constexpr Text NotAMirror{"不是镜像仓库", "not a mirror repository"};
inline constexpr Text InvalidBranch{"非法分支名", "invalid branch name"};
inline constexpr Text BranchNotFound{"分支不存在", "no such branch"};
// One %s in each form, filled with the argument passed beside the key, as in the InvalidCommit
// example at the top.
inline constexpr Text InvalidCommit{"无效的提交号: %s", "invalid commit: %s"};
inline constexpr Text NoSuccessfulBuild{"该分支没有成功的编译", "the branch has no successful build"};
inline constexpr Text MissingPath{"缺少参数 path", "missing argument path"};
// The limit is written into both forms as text rather than passed as an argument, so changing it
// means editing both strings here; the same holds for the next two texts.
inline constexpr Text MemoTooLong{"备注过长（最多 1000 个字符）", "memo too long (at most 1000 characters)"};
inline constexpr Text ArgsTooLong{"编译参数过长（最多 4096 字节）",
                                  "build arguments too long (at most 4096 bytes)"};
inline constexpr Text CommitTooLong{"提交号过长（最多 256 字节）", "commit too long (at most 256 bytes)"};

// Column names of the task list.
inline constexpr Text ColumnRepo{"仓库", "Repository"};
inline constexpr Text ColumnBranch{"分支", "Branch"};
inline constexpr Text ColumnCommit{"提交", "Commit"};
inline constexpr Text ColumnArgs{"编译参数", "Arguments"};
inline constexpr Text Memo{"备注", "Memo"};  // a column and a parameter
inline constexpr Text ColumnCreated{"创建时间", "Created"};
inline constexpr Text ColumnStarted{"开始时间", "Started"};
inline constexpr Text ColumnFinished{"结束时间", "Finished"};
inline constexpr Text ColumnStatus{"状态", "Status"};

// Help texts of parameters.
inline constexpr Text ParamRepo{"仓库名", "Repository name"};
inline constexpr Text ParamBranch{"分支名", "Branch name"};
// Full-width parentheses and punctuation in the Chinese forms are part of the bytes replies carry.
// Swapping them for ASCII ones changes both the reply and the catalogue key.
inline constexpr Text ParamCommit{"提交号（可为短号）", "Commit (an abbreviated hash will do)"};
inline constexpr Text ParamTaskId{"任务编号", "Task number"};
inline constexpr Text ParamArgs{"传给编译脚本的参数", "Arguments passed to the build script"};
inline constexpr Text ParamArtifactPath{"产物内文件相对路径", "Path of the file inside the artifacts"};
// Its Chinese form differs from ParamArtifactPath's only by the parenthesis. That difference keeps
// the two as separate catalogue keys, since English() maps each Chinese form to one English form.
inline constexpr Text ParamLatestPath{"产物内文件相对路径（latest/artifacts/download）",
                                      "Path of the file inside the artifacts (latest/artifacts/download)"};
inline constexpr Text ParamCommitCount{"返回提交条数", "Number of commits returned"};
inline constexpr Text ParamBadgeArgs{"编译参数筛选（badge.svg）", "Build arguments to filter by (badge.svg)"};
inline constexpr Text FilterStatus{"状态筛选", "Filter by status"};
inline constexpr Text FilterRepo{"仓库筛选", "Filter by repository"};
inline constexpr Text FilterBranch{"分支筛选", "Filter by branch"};
inline constexpr Text FilterTrigger{"触发方式筛选", "Filter by trigger"};
// The bracketed time part is optional in the documented format. The format is written the same in
// both forms; only the surrounding words are translated.
inline constexpr Text FilterStart{"创建时间下限（YYYY-MM-DD[ HH:MM:SS]）",
                                  "Created at or after (YYYY-MM-DD[ HH:MM:SS])"};
inline constexpr Text FilterEnd{"创建时间上限（YYYY-MM-DD[ HH:MM:SS]）",
                                "Created at or before (YYYY-MM-DD[ HH:MM:SS])"};
inline constexpr Text PageNumber{"返回的页码", "Page number"};
// Help of the ValueGreaterThan(0) checker on page in Pager::Params; the stated minimum of 1 must
// stay in step with that checker in both forms.
inline constexpr Text PageNumberRule{"最小为1的整数", "a whole number, at least 1"};
inline constexpr Text PageLimit{"每页返回条数", "Entries per page"};
// Help of the ValueBetween(1, 1000) checker on limit in Pager::Params; both bounds appear as text
// in both forms and must follow that checker.
inline constexpr Text PageLimitRule{"1~1000之间的整数", "a whole number between 1 and 1000"};
inline constexpr Text SortKey{"排序字段名", "Sort key"};
// SortKey and SortDescending are the help of the sort and desc parameters, which Pager::Params
// adds only when sort keys are declared.
inline constexpr Text SortDescending{"是否逆序排序", "Sort in descending order"};

// Help texts of endpoints.
inline constexpr Text HelpVersion{
    "获取服务版本信息\n\n"
    "返回 {\"name\": \"vornake\", \"version\": 版本}。",
    "The service's version\n\n"
    "Returns {\"name\": \"vornake\", \"version\": version}."};
// Most Help texts are a one-line title, a blank line ("\n\n") and a body; HelpHead and HelpArchive
// have a title alone.
inline constexpr Text HelpSettings{
    "网页界面的设置\n\n"
    "返回 {\"failurePattern\": 标记失败行的正则表达式, \"commitUrl\": 提交链接模板, "
    "\"now\": 服务器当前时间}。",
    "What the web UI is to know of the configuration\n\n"
    "Returns {\"failurePattern\": the expression that marks a log's failing line, "
    "\"commitUrl\": the template of a commit's link, \"now\": the service's clock}."};
inline constexpr Text HelpRepos{"获取仓库列表\n\n返回仓库名数组（按名称排序）。",
                                "The repositories\n\nReturns their names, sorted."};
inline constexpr Text HelpBranches{"获取仓库分支列表\n\n返回分支名数组。",
                                   "The repository's branches\n\nReturns their names."};
// Besides the commits list, this text describes the routes under {branch}. The route, parameter
// and header names inside it are written alike in both forms and are not translated.
inline constexpr Text HelpCommits{
    "获取分支提交列表（倒序，首条为 HEAD）\n\n"
    "branch 也可以是标签或提交号；返回 [{\"hash\", \"msg\", \"time\"}]。\n"
    "{branch}/badge.svg：最近一次结束的编译的状态徽章（SVG，args 只看该参数的编译）；"
    "{branch}/latest/artifacts/download?path=…、{branch}/latest/artifacts/archive："
    "最近一次成功编译的产物，答复头 X-Vornake-Task 为其任务号。",
    "The branch's commits, newest (HEAD) first\n\n"
    "branch may also be a tag or a commit; returns [{\"hash\", \"msg\", \"time\"}].\n"
    "{branch}/badge.svg: the status badge of the latest ended build (SVG; args: only builds with "
    "these arguments); {branch}/latest/artifacts/download?path=… and {branch}/latest/artifacts/archive: "
    "the artifacts of the latest successful build, with its task number in the header X-Vornake-Task."};
inline constexpr Text HelpBuildCreate{
    "创建编译任务\n\n"
    "参数可用表单或 JSON 提交；返回 {\"id\": 新任务编号}，任务随即排队编译。",
    "Create a build task\n\n"
    "Arguments as a form or as JSON; returns {\"id\": the new task's number}, "
    "and the task is queued at once."};
// The reply shape named here is the one Paginated::ToDyn and WriteJSON produce: head, list and
// total.
inline constexpr Text HelpBuildList{
    "编译任务列表\n\n"
    "返回 {\"head\": 表头, \"list\": 任务, \"total\": 总数}；任务的成员同任务详情。",
    "Build tasks\n\n"
    "Returns {\"head\": columns, \"list\": tasks, \"total\": count}; a task has the members of its details."};
// The names listed are the reply's JSON members and trigger values, so they stay untranslated in
// the English form.
inline constexpr Text HelpBuildShow{
    "编译任务详情\n\n"
    "返回 id、repo、branch、commit、commitMsg、args、memo、status、"
    "created、started、finished、artifacts、log、trigger"
    "（manual、push、schedule 或 rebuild）。",
    "A build task's details\n\n"
    "Returns id, repo, branch, commit, commitMsg, args, memo, status, "
    "created, started, finished, artifacts, log and trigger "
    "(manual, push, schedule or rebuild)."};
// Status numbers such as 409 are written into the text, not passed as arguments.
inline constexpr Text HelpBuildDelete{
    "清理编译任务（产物+日志+记录）\n\n"
    "仅限已结束的任务；排队中或运行中的任务答复 409。",
    "Delete a build task (artifacts, log and record)\n\n"
    "Ended tasks only; a queued or running task is answered 409."};
inline constexpr Text HelpBuildCancel{
    "取消编译任务\n\n"
    "排队中的任务直接取消；运行中的任务终止其编译进程。",
    "Cancel a build task\n\n"
    "A queued task never starts; a running task's build processes are "
    "killed."};
inline constexpr Text HelpStatuses{
    "列出编译任务状态枚举（含中文标签）\n\n"
    "返回 [{\"value\": 状态, \"label\": 中文标签}]。",
    "The task statuses, with their Chinese labels\n\n"
    "Returns [{\"value\": status, \"label\": Chinese label}]."};
// The memo prefix is quoted as the same literal in both forms.
inline constexpr Text HelpRebuild{
    "重新编译\n\n"
    "以原任务的仓库、分支、提交、参数和备注（前缀 \"rebuild of #id: \"）"
    "新建一个排队任务；返回 {\"id\": 新任务编号}。",
    "Build again\n\n"
    "Queues a new task with the repository, branch, commit, arguments and memo "
    "(prefixed \"rebuild of #id: \") of the task; returns {\"id\": the new "
    "task's number}."};
// Adjacent literals join with nothing between them, so each English fragment ends with a blank
// before the next sentence, while the Chinese fragments rely on their own punctuation.
inline constexpr Text HelpLog{
    "查看编译日志（纯文本）\n\n"
    "返回日志文件本身；编译进行中也可读取。"
    "跟随日志可用 Range: bytes=N-：返回第 N 字节起的内容"
    "（206），N 已到日志末尾时答复 416。"
    "答复带 ETag 与 Last-Modified，日志未变时条件请求"
    "（If-None-Match）答复 304。",
    "The build log (plain text)\n\n"
    "Returns the log file itself, also while the build runs. "
    "To follow it, ask for Range: bytes=N- (206 with the bytes from N on; "
    "416 when N is at the log's end). "
    "Answers carry ETag and Last-Modified; a conditional request "
    "(If-None-Match) for an unchanged log is answered 304."};
inline constexpr Text HelpArtifacts{
    "编译产物文件列表\n\n"
    "返回 [{\"path\", \"size\", \"modified\", \"sha256\"}]；"
    "sha256 为收集产物时计算的 SHA-256（十六进制）。",
    "The artifact files\n\n"
    "Returns [{\"path\", \"size\", \"modified\", \"sha256\"}]; sha256 is the "
    "SHA-256 (hexadecimal) computed when the artifacts were collected."};
// Help of a parameter, not of an endpoint, so it has no title line and no "\n\n".
inline constexpr Text ParamFollow{"为 true 时保持连接，随编译写入持续发送日志（分块传输），编译结束时结束",
                                  "When true the answer stays open and sends the log as the build writes it "
                                  "(chunked), ending when the build ends"};
// It names no route, so one text can serve any endpoint's HEAD form.
inline constexpr Text HelpHead{
    "与 GET 相同，只答复头部（长度、ETag 等），不带正文。",
    "As GET, with the headers alone (length, ETag and the like), without the body."};
inline constexpr Text HelpDownload{
    "下载编译产物文件\n\n"
    "返回文件本身，支持 Range 与条件请求；"
    "带 Repr-Digest 与 Digest 头（整个文件的 SHA-256）。",
    "Download an artifact file\n\n"
    "Returns the file itself, with ranges and conditional requests; "
    "the headers Repr-Digest and Digest carry the whole file's SHA-256."};
inline constexpr Text HelpArchive{"打包下载全部编译产物（.tar.gz）", "Download all artifacts (.tar.gz)"};
// watched and queued are reply members, kept verbatim in both forms.
inline constexpr Text HelpPush{
    "通知仓库已推送\n\n"
    "立即检查仓库各分支的最新提交，按推送触发规则排队编译；返回 "
    "{\"watched\": 是否有规则, \"queued\": 排队的任务数}。",
    "Tell of a push to the repository\n\n"
    "Checks the newest commit of every branch now and queues builds by the push "
    "rules; returns {\"watched\": whether a rule watches it, \"queued\": tasks "
    "queued}."};
// Any new text must also be added to All below. English() builds the catalogue from All alone, so
// a text missing there is answered in Chinese even to English requests. Two texts with the same
// Chinese form would collapse into one catalogue key.
inline constexpr Text HelpMirror{
    "镜像仓库的同步状态\n\n"
    "返回 {\"url\", \"lastFetch\": 上次成功同步时间, "
    "\"fetchError\": 最近一次同步失败的原因}。",
    "A mirror's fetch state\n\n"
    "Returns {\"url\", \"lastFetch\": time of the last successful fetch, "
    "\"fetchError\": why the latest fetch failed}."};

// Every text above.
inline constexpr const Text* All[] = {
    &TaskNotFound,      &TaskNotEnded,
    &TaskEnded,         &LogNotWritten,
    &NoArtifacts,       &InvalidPath,
    &FileNotFound,      &RepoNotFound,
    &NotAMirror,        &InvalidBranch,
    &BranchNotFound,    &InvalidCommit,
    &NoSuccessfulBuild, &MissingPath,
    &MemoTooLong,       &ArgsTooLong,
    &CommitTooLong,     &ColumnRepo,
    &ColumnBranch,      &ColumnCommit,
    &ColumnArgs,        &Memo,
    &ColumnCreated,     &ColumnStarted,
    &ColumnFinished,    &ColumnStatus,
    &ParamRepo,         &ParamBranch,
    &ParamCommit,       &ParamTaskId,
    &ParamArgs,         &ParamArtifactPath,
    &ParamLatestPath,   &ParamCommitCount,
    &ParamBadgeArgs,    &FilterStatus,
    &FilterRepo,        &FilterBranch,
    &FilterTrigger,     &FilterStart,
    &FilterEnd,         &PageNumber,
    &PageNumberRule,    &PageLimit,
    &PageLimitRule,     &SortKey,
    &SortDescending,    &HelpVersion,
    &HelpSettings,      &HelpRepos,
    &HelpBranches,      &HelpCommits,
    &HelpBuildCreate,   &HelpBuildList,
    &HelpBuildShow,     &HelpBuildDelete,
    &HelpBuildCancel,   &HelpStatuses,
    &HelpRebuild,       &HelpLog,
    &HelpArtifacts,     &HelpDownload,
    &HelpArchive,       &HelpPush,
    &HelpMirror,        &HelpHead,
    &ParamFollow,
};

// The English catalogue: every text's Chinese form to its English one.
zub::internal::Messages English();

// A text's form in the language of `localizer` (none: the Chinese form), for
// texts that are not messages of a reply (the list's column names).
std::string In(const zub::internal::LocalizerPtr& localizer, const Text& text);

}  // namespace common::texts
