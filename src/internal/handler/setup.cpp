#include "internal/handler/detail.h"
#include "sys/fs.h"

namespace vornake::handler {

namespace detail {

Env& env() {
  static Env e;
  return e;
}

}  // namespace detail

void Setup(std::shared_ptr<sqon::Operator> db, builder::Manager& bm, std::string repoDir,
           std::string workdir) {
  Env& e = detail::env();
  e.DB = std::move(db);
  e.BM = &bm;
  e.RepoDir = sys::AbsoluteDir(repoDir);
  e.Workdir = sys::AbsoluteDir(workdir);
  detail::registerRepoAPIs();
  detail::registerBuildAPIs();
}

const Env& Environment() {
  return detail::env();
}

}  // namespace vornake::handler
