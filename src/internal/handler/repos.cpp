// Browsing: repositories, their branches, and the recent commits of a branch.
#include "internal/gitutil/gitutil.h"
#include "internal/handler/detail.h"
#include "internal/handler/paths.h"
#include "internal/handler/reply.h"
#include "qel/qel.h"
#include "zub/zub.h"

namespace vornake::handler::detail {

namespace {

// Lists what gitutil::Repos finds under the repository root. A listing error is logged and
// answered with 500 and its text, with the server's directories taken out by refuse.
Result handleRepos(Args&, net::ResponseWriter&, net::Request&) {
  auto repos = gitutil::Repos(env().RepoDir);
  if (repos.error) {
    qel::Logf("handleRepos: %v", repos.error);
    return refuse(500, repos.error);
  }
  dyn::List names(repos.value.begin(), repos.value.end());
  return zub::Reply(200).WithData(dyn::Value(std::move(names)));
}

// repoPath runs before git is called, so an empty name, "..", a name with "/" or a control byte,
// or a link in the root gets 404.
Result handleBranches(Args& a, net::ResponseWriter&, net::Request&) {
  const auto [dir, ok] = repoPath(zub::arg::Get<std::string>(a, "repo"));
  if (!ok) return refuse(404, texts::RepoNotFound);
  auto branches = gitutil::Branches(dir);
  if (branches.error) {
    qel::Logf("handleBranches: %v", branches.error);
    return refuse(500, branches.error);
  }
  dyn::List names(branches.value.begin(), branches.value.end());
  return zub::Reply(200).WithData(dyn::Value(std::move(names)));
}

Result handleCommits(Args& a, net::ResponseWriter& w, net::Request& r) {
  const auto repo = zub::arg::Get<std::string>(a, "repo");
  const auto branch = zub::arg::Get<std::string>(a, "branch");
  // branchSuffix is given the writer and request before any check. When it answers the request
  // itself, that answer is returned unchanged and nothing below runs.
  if (Result answered; branchSuffix(a, repo, branch, w, r, answered)) return answered;
  const auto [dir, ok] = repoPath(repo);
  if (!ok) return refuse(404, texts::RepoNotFound);
  // The branch is checked only after the repository is found, so an unknown repository gives 404
  // even with a bad branch.
  if (!safeBranch(branch)) return refuse(400, texts::InvalidBranch);
  const auto count = zub::arg::Get<param::Int>(a, "count");
  // The checker registered below keeps count within 1..200, so the cast to int cannot overflow.
  auto commits = gitutil::Commits(dir, branch, static_cast<int>(count));
  if (commits.error) {
    qel::Logf("handleCommits: %v", commits.error);
    // Errors from Commits are answered with 400, unlike the 500 of the two listings above.
    return refuse(400, commits.error);
  }
  return zub::Reply(200).WithData(gitutil::ToValue(commits.value));
}

param::Typed<std::string>::Ptr repoParam() {
  return param::New<std::string>("repo")->IsRequired()->WithHelp(texts::ParamRepo.Key());
}

}  // namespace

void registerRepoAPIs() {
  zub::Register(
      zub::api::New("/api/repos")
          ->WithHandlers(zub::handler::GET()->WithHelp(texts::HelpRepos.Key())->WithActions(handleRepos)));

  zub::Register(zub::api::New("/api/repos/{repo}/branches")
                    ->WithHandlers(zub::handler::GET()
                                       ->WithHelp(texts::HelpBranches.Key())
                                       ->WithParams(repoParam())
                                       ->WithActions(handleBranches)));

  // "{branch...}" takes the rest of the path, so a branch such as "feature/x" arrives whole; count
  // defaults to 30 and must lie between 1 and 200.
  zub::Register(
      zub::api::New("/api/repos/{repo}/branches/{branch...}")
          ->WithHandlers(
              zub::handler::GET()
                  ->WithHelp(texts::HelpCommits.Key())
                  ->WithParams(
                      repoParam(),
                      param::New<std::string>("branch")->IsRequired()->WithHelp(texts::ParamBranch.Key()),
                      param::New<param::Int>("count")
                          ->WithDefault(30)
                          ->WithCheckers(param::ValueBetween<param::Int>(1, 200))
                          ->WithHelp(texts::ParamCommitCount.Key()),
                      param::New<std::string>("path")->WithHelp(texts::ParamLatestPath.Key()),
                      param::New<std::string>("args")->WithHelp(texts::ParamBadgeArgs.Key()))
                  ->WithActions(handleCommits)));
}

}  // namespace vornake::handler::detail
