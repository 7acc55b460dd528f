#include <filesystem>

#include "internal/handler/detail.h"
#include "net/url.h"

namespace vornake::handler {

namespace detail {

Env& env() {
  static Env e;
  return e;
}

}  // namespace detail

namespace {

// Absolute and lexically clean, so that containment checks compare like with
// like whatever the configuration wrote ("work", "./work/", "/srv/work").
std::string absoluteDir(const std::string& dir) {
  return net::CleanPath(std::filesystem::absolute(dir.empty() ? "." : dir).string());
}

}  // namespace

void Setup(std::shared_ptr<sqon::Operator> db, builder::Manager& bm, std::string repoDir,
           std::string workdir) {
  Env& e = detail::env();
  e.DB = std::move(db);
  e.BM = &bm;
  e.RepoDir = absoluteDir(repoDir);
  e.Workdir = absoluteDir(workdir);
  detail::registerRepoAPIs();
  detail::registerBuildAPIs();
}

const Env& Environment() {
  return detail::env();
}

}  // namespace vornake::handler
