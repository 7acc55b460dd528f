// English and Simplified Chinese, chosen once from the browser's languages
// (the first of them that is English or Chinese wins; English otherwise).

const en = {
  builds: "Builds",
  repos: "Repositories",
  apiRef: "API",
  loading: "Loading…",
  refresh: "Refresh",
  none: "Nothing here yet.",
  branches: "Branches",
  commits: "Newest commits of",
  build: "Build",
  buildThis: "Build this commit",
  buildRef: "Build a tag or commit",
  commitOrTag: "Commit or tag",
  args: "Arguments",
  memo: "Memo",
  start: "Start build",
  cancel: "Cancel",
  close: "Close",
  hash: "Commit",
  subject: "Subject",
  time: "Time",
  status: "Status",
  repo: "Repository",
  branch: "Branch",
  from: "Created from",
  to: "Created until",
  any: "any",
  apply: "Filter",
  clear: "Clear",
  total: "builds",
  page: "Page",
  of: "of",
  prev: "Previous",
  next: "Next",
  perPage: "per page",
  autoRefresh: "refreshing while builds run",
  task: "Build",
  commitMsg: "Commit message",
  created: "Created",
  started: "Started",
  finished: "Finished",
  log: "Log",
  noLog: "No log yet.",
  showEarlier: "Show earlier",
  following: "following",
  rawLog: "Whole log as text",
  artifacts: "Artifacts",
  noArtifacts: "This build has no artifacts.",
  downloadAll: "Download all (.tar.gz)",
  path: "Path",
  size: "Size",
  modified: "Modified",
  cancelBuild: "Cancel build",
  deleteBuild: "Delete build",
  rebuild: "Rebuild",
  trigger: "Started by",
  triggerManual: "hand",
  triggerPush: "push",
  triggerSchedule: "schedule",
  triggerRebuild: "rebuild",
  confirmCancel: "Cancel build #{id}?",
  confirmDelete: "Delete build #{id} with its log and artifacts?",
  deleted: "Build deleted.",
  deletedBuild: "Build #{id} was deleted with its log and artifacts.",
  findInLog: "Find in log",
  previousMatch: "Previous match",
  nextMatch: "Next match",
  noMatch: "no match",
  rawText: "Raw",
  failedAt: "Where it failed",
  artifactsAfterBuild: "Artifacts are listed here after the build.",
  queuedFor: "queued for {time}",
  runningFor: "running for {time}",
  took: "took {time}",
  duration: "Duration",
  tokenTitle: "Access token required",
  tokenText: "The service asks for an access token. It is kept in this browser.",
  token: "Access token",
  save: "Save",
  apiIntro: "Every endpoint of this service, as the service describes itself at",
  params: "Parameters",
  required: "required",
  defaultValue: "default",
  rules: "rules",
  sample: "Sample reply",
  noManifest: "The service lists no endpoints.",
  id: "ID",
  notFound: "No such page.",
  queued: "queued",
  running: "running",
  success: "success",
  failed: "failed",
  cancelled: "cancelled",
};

type Texts = typeof en;

const zh: Texts = {
  builds: "编译任务",
  repos: "仓库",
  apiRef: "API",
  loading: "加载中…",
  refresh: "刷新",
  none: "暂无内容。",
  branches: "分支",
  commits: "最新提交：",
  build: "编译",
  buildThis: "编译此提交",
  buildRef: "编译标签或提交",
  commitOrTag: "提交号或标签",
  args: "编译参数",
  memo: "备注",
  start: "开始编译",
  cancel: "取消",
  close: "关闭",
  hash: "提交",
  subject: "说明",
  time: "时间",
  status: "状态",
  repo: "仓库",
  branch: "分支",
  from: "创建时间起",
  to: "创建时间止",
  any: "全部",
  apply: "筛选",
  clear: "清除",
  total: "个任务",
  page: "第",
  of: "页，共",
  prev: "上一页",
  next: "下一页",
  perPage: "每页",
  autoRefresh: "有任务运行时自动刷新",
  task: "编译任务",
  commitMsg: "提交说明",
  created: "创建时间",
  started: "开始时间",
  finished: "结束时间",
  log: "编译日志",
  noLog: "日志尚未生成。",
  showEarlier: "显示更早的日志",
  following: "实时跟踪中",
  rawLog: "完整日志（纯文本）",
  artifacts: "编译产物",
  noArtifacts: "该任务没有产物。",
  downloadAll: "全部下载（.tar.gz）",
  path: "路径",
  size: "大小",
  modified: "修改时间",
  cancelBuild: "取消编译",
  deleteBuild: "删除任务",
  rebuild: "重新编译",
  trigger: "触发方式",
  triggerManual: "手动",
  triggerPush: "推送",
  triggerSchedule: "定时",
  triggerRebuild: "重新编译",
  confirmCancel: "确定取消编译任务 #{id}？",
  confirmDelete: "确定删除编译任务 #{id} 及其日志和产物？",
  deleted: "任务已删除。",
  deletedBuild: "编译任务 #{id} 及其日志和产物已删除。",
  findInLog: "在日志中查找",
  previousMatch: "上一个匹配",
  nextMatch: "下一个匹配",
  noMatch: "无匹配",
  rawText: "原始文本",
  failedAt: "失败位置",
  artifactsAfterBuild: "编译结束后在此列出产物。",
  queuedFor: "已排队 {time}",
  runningFor: "已运行 {time}",
  took: "耗时 {time}",
  duration: "耗时",
  tokenTitle: "需要访问令牌",
  tokenText: "服务要求提供访问令牌，令牌将保存在此浏览器中。",
  token: "访问令牌",
  save: "保存",
  apiIntro: "本服务的全部接口，来自服务自身的描述：",
  params: "参数",
  required: "必填",
  defaultValue: "默认值",
  rules: "规则",
  sample: "示例返回",
  noManifest: "服务未列出任何接口。",
  id: "ID",
  notFound: "页面不存在。",
  queued: "排队中",
  running: "编译中",
  success: "成功",
  failed: "失败",
  cancelled: "已取消",
};

export type TextKey = keyof Texts;

export function pickLanguage(langs: readonly string[]): "en" | "zh" {
  for (const l of langs) {
    const tag = l.toLowerCase();
    if (tag === "zh" || tag.startsWith("zh-")) return "zh";
    if (tag === "en" || tag.startsWith("en-")) return "en";
  }
  return "en";
}

export const lang = pickLanguage(navigator.languages?.length ? navigator.languages : [navigator.language ?? "en"]);
document.documentElement.lang = lang === "zh" ? "zh-CN" : "en";

const texts: Texts = lang === "zh" ? zh : en;

export function t(key: TextKey, vars?: Record<string, string | number>): string {
  let s = texts[key];
  if (vars) for (const [k, v] of Object.entries(vars)) s = s.replace(`{${k}}`, String(v));
  return s;
}

// A status value's label; unknown values are shown as they are.
export function statusLabel(status: string): string {
  return status in texts ? texts[status as TextKey] : status;
}

// What started a build, in words; unknown values are shown as they are.
export function triggerLabel(trigger: string): string {
  const known: Record<string, TextKey> = {
    manual: "triggerManual",
    push: "triggerPush",
    schedule: "triggerSchedule",
    rebuild: "triggerRebuild",
  };
  return known[trigger] ? t(known[trigger]) : trigger;
}

export const triggers = ["manual", "push", "schedule", "rebuild"];

// Column names of the build list by column id; the service's own name for
// columns this UI does not know.
export function columnName(id: string, fallback?: string): string {
  const known: Record<string, TextKey> = {
    id: "id",
    repo: "repo",
    branch: "branch",
    commit: "hash",
    args: "args",
    memo: "memo",
    created: "created",
    started: "started",
    finished: "finished",
    status: "status",
    duration: "duration",
  };
  if (lang === "zh" && fallback) return fallback;
  return known[id] ? t(known[id]) : (fallback ?? id);
}

export function formatSize(n: number): string {
  if (!Number.isFinite(n)) return "";
  if (n < 1024) return `${n} B`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}
