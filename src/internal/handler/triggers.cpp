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
// Both pointers are read by the handlers without a lock, so SetupTriggers has to run before
// requests are served.
trigger::Mirrors* mirrors = nullptr;

using detail::Args;
using detail::refuse;
using detail::Result;
namespace texts = common::texts;

Result handlePush(Args& a, net::ResponseWriter&, net::Request&) {
  const auto repo = zub::arg::Get<std::string>(a, "repo");
  // The repository must exist even when no watcher is set; in that case the answer is watched
  // false and queued 0.
  if (!detail::repoPath(repo).second) return refuse(404, texts::RepoNotFound);
  // A returned value means the repository is watched, and that value is reported as queued. No
  // value is reported as watched false and queued 0.
  const auto queued = watcher ? watcher->Check(repo) : std::nullopt;
  return zub::Reply(200).WithData(dyn::Map{{"watched", dyn::Value(queued.has_value())},
                                           {"queued", dyn::Value::OfInt64(queued.value_or(0))}});
}

Result handleMirror(Args& a, net::ResponseWriter&, net::Request&) {
  const auto repo = zub::arg::Get<std::string>(a, "repo");
  const auto state = mirrors ? mirrors->Find(repo) : std::nullopt;
  // This handler does not use repoPath; the name is only looked up among the mirrors, so an
  // unknown name gives 404 NotAMirror.
  if (!state) return refuse(404, texts::NotAMirror);
  return zub::Reply(200).WithData(
      dyn::Map{{"url", state->url}, {"lastFetch", state->lastFetch}, {"fetchError", state->fetchError}});
}

detail::param::Typed<std::string>::Ptr repoParam() {
  return detail::param::New<std::string>("repo")->IsRequired()->WithHelp(texts::ParamRepo.Key());
}

}  // namespace

// The pointers are stored before the routes are registered, so no request can reach a handler
// while they are still unset.
void SetupTriggers(trigger::Watcher* w, trigger::Mirrors* m) {
  watcher = w;
  mirrors = m;
  zub::Register(zub::api::New("/api/repos/{repo}/push")
                    ->WithHandlers(zub::handler::POST()
                                       ->WithHelp(texts::HelpPush.Key())
                                       ->WithParams(repoParam())
                                       ->WithActions(handlePush)));
  zub::Register(zub::api::New("/api/repos/{repo}/mirror")
                    ->WithHandlers(zub::handler::GET()
                                       ->WithHelp(texts::HelpMirror.Key())
                                       ->WithParams(repoParam())
                                       ->WithActions(handleMirror)));
}

}  // namespace vornake::handler
