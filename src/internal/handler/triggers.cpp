// The endpoints of builds that start themselves: the push hook a
// repository's post-receive hook calls, and a mirror's fetch state.
#include "internal/handler/detail.h"
#include "internal/handler/paths.h"
#include "internal/handler/reply.h"
#include "internal/trigger/mirror.h"
#include "internal/trigger/watcher.h"
#include "zub/zub.h"

namespace vornake::handler {

namespace {

// Set once by SetupTriggers before serving; either may be null.
trigger::Watcher* watcher = nullptr;
trigger::Mirrors* mirrors = nullptr;

using detail::Args;
using detail::refuse;
using detail::Result;

Result handlePush(Args& a, net::ResponseWriter&, net::Request&) {
  const auto repo = zub::arg::Get<std::string>(a, "repo");
  if (!detail::repoPath(repo).second) return refuse(404, "仓库不存在");
  const auto queued = watcher ? watcher->Check(repo) : std::nullopt;
  return zub::Reply(200).WithData(dyn::Map{{"watched", dyn::Value(queued.has_value())},
                                           {"queued", dyn::Value::OfInt64(queued.value_or(0))}});
}

Result handleMirror(Args& a, net::ResponseWriter&, net::Request&) {
  const auto repo = zub::arg::Get<std::string>(a, "repo");
  const auto state = mirrors ? mirrors->Find(repo) : std::nullopt;
  if (!state) return refuse(404, "不是镜像仓库");
  return zub::Reply(200).WithData(
      dyn::Map{{"url", state->url}, {"lastFetch", state->lastFetch}, {"fetchError", state->fetchError}});
}

detail::param::Typed<std::string>::Ptr repoParam() {
  return detail::param::New<std::string>("repo")->IsRequired()->WithHelp("仓库名");
}

}  // namespace

void SetupTriggers(trigger::Watcher* w, trigger::Mirrors* m) {
  watcher = w;
  mirrors = m;
  zub::Register(
      zub::api::New("/api/repos/{repo}/push")
          ->WithHandlers(zub::handler::POST()
                             ->WithHelp("通知仓库已推送\n\n"
                                        "立即检查仓库各分支的最新提交，按推送触发规则排队编译；返回 "
                                        "{\"watched\": 是否有规则, \"queued\": 排队的任务数}。")
                             ->WithParams(repoParam())
                             ->WithActions(handlePush)));
  zub::Register(zub::api::New("/api/repos/{repo}/mirror")
                    ->WithHandlers(zub::handler::GET()
                                       ->WithHelp("镜像仓库的同步状态\n\n"
                                                  "返回 {\"url\", \"lastFetch\": 上次成功同步时间, "
                                                  "\"fetchError\": 最近一次同步失败的原因}。")
                                       ->WithParams(repoParam())
                                       ->WithActions(handleMirror)));
}

}  // namespace vornake::handler
