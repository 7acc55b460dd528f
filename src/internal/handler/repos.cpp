// Browsing: repositories, their branches, and the recent commits of a branch.
#include "internal/gitutil/gitutil.h"
#include "internal/handler/detail.h"
#include "internal/handler/paths.h"
#include "internal/handler/reply.h"
#include "qel/qel.h"
#include "zub/zub.h"

namespace vornake::handler::detail {

namespace {

Result handleRepos(Args&, net::ResponseWriter&, net::Request&) {
  auto repos = gitutil::Repos(env().RepoDir);
  if (repos.error) {
    qel::Logf("handleRepos: %v", repos.error);
    return refuse(500, repos.error);
  }
  dyn::List names(repos.value.begin(), repos.value.end());
  return zub::Reply(200).WithData(dyn::Value(std::move(names)));
}

Result handleBranches(Args& a, net::ResponseWriter&, net::Request&) {
  const auto [dir, ok] = repoPath(zub::arg::Get<std::string>(a, "repo"));
  if (!ok) return refuse(404, "仓库不存在");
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
  if (Result answered; branchSuffix(a, repo, branch, w, r, answered)) return answered;
  const auto [dir, ok] = repoPath(repo);
  if (!ok) return refuse(404, "仓库不存在");
  if (!safeBranch(branch)) return refuse(400, "非法分支名");
  const auto count = zub::arg::Get<param::Int>(a, "count");
  auto commits = gitutil::Commits(dir, branch, static_cast<int>(count));
  if (commits.error) {
    qel::Logf("handleCommits: %v", commits.error);
    return refuse(400, commits.error);
  }
  return zub::Reply(200).WithData(gitutil::ToValue(commits.value));
}

param::Typed<std::string>::Ptr repoParam() {
  return param::New<std::string>("repo")->IsRequired()->WithHelp("仓库名");
}

}  // namespace

void registerRepoAPIs() {
  zub::Register(zub::api::New("/api/repos")
                    ->WithHandlers(zub::handler::GET()
                                       ->WithHelp("获取仓库列表\n\n返回仓库名数组（按名称排序）。")
                                       ->WithActions(handleRepos)));

  zub::Register(zub::api::New("/api/repos/{repo}/branches")
                    ->WithHandlers(zub::handler::GET()
                                       ->WithHelp("获取仓库分支列表\n\n返回分支名数组。")
                                       ->WithParams(repoParam())
                                       ->WithActions(handleBranches)));

  zub::Register(
      zub::api::New("/api/repos/{repo}/branches/{branch...}")
          ->WithHandlers(
              zub::handler::GET()
                  ->WithHelp(
                      "获取分支提交列表（倒序，首条为 HEAD）\n\n"
                      "branch 也可以是标签或提交号；返回 [{\"hash\", \"msg\", \"time\"}]。\n"
                      "{branch}/badge.svg：最近一次结束的编译的状态徽章（SVG，args 只看该参数的编译）；"
                      "{branch}/latest/artifacts/download?path=…、{branch}/latest/artifacts/archive："
                      "最近一次成功编译的产物，答复头 X-Vornake-Task 为其任务号。")
                  ->WithParams(repoParam(),
                               param::New<std::string>("branch")->IsRequired()->WithHelp("分支名"),
                               param::New<param::Int>("count")
                                   ->WithDefault(30)
                                   ->WithCheckers(param::ValueBetween<param::Int>(1, 200))
                                   ->WithHelp("返回提交条数"),
                               param::New<std::string>("path")->WithHelp(
                                   "产物内文件相对路径（latest/artifacts/download）"),
                               param::New<std::string>("args")->WithHelp("编译参数筛选（badge.svg）"))
                  ->WithActions(handleCommits)));
}

}  // namespace vornake::handler::detail
