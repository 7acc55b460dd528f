// Commit statuses at a forge: which project a repository is at the forge,
// and the POST that sets a commit's status there, in the shape of each
// forge's status API. Pure functions; the notifier (notify.h) sends what
// they form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornake::notify {

enum class ForgeKind { Gitea, GitLab, GitHub };

// "gitea", "gitlab" or "github"; none for anything else.
std::optional<ForgeKind> ParseForgeKind(std::string_view name);
const char* ForgeKindName(ForgeKind kind);

// One forge told of builds.
struct Forge {
  ForgeKind kind = ForgeKind::Gitea;
  // The forge's address as people open it, with its path when it is served
  // below one ("https://git.example.com", "https://example.com/git"); "" for
  // GitHub means github.com.
  std::string url = {};
  std::string token = {};  // sent to the forge only, never logged
  // Repository name -> its project path at the forge ("team/fw"). The
  // repositories not named here are found by their remote's URL.
  std::map<std::string, std::string> repos = {};
};

// One POST to make.
struct Post {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

// The project path of repository `repo` at the forge: its entry in
// forge.repos, else the path of `remote` (an http(s), ssh:// or scp-like
// "user@host:path" URL, ".git" and the forge's own path dropped) when the
// remote's host is the forge's; "" when the repository is not at the forge.
// Gitea and GitHub paths are "owner/name"; GitLab's may name subgroups.
std::string ProjectOf(const Forge& forge, const std::string& repo, const std::string& remote);

// What one status says.
struct Status {
  std::string project = {};  // from ProjectOf
  std::string commit = {};   // the full hash
  // The build's state: "running" when it starts, then success, failed or
  // cancelled.
  std::string state = {};
  std::string targetURL = {};    // the build's page
  std::string context = {};      // StatusContext
  std::string description = {};  // one short line
};

// The status as the forge's API takes it: the URL below its API base, the
// token's header and the JSON body. States: a running build is pending
// (GitLab: running); a failed one failure (GitLab: failed); a cancelled one
// error (GitLab: canceled), the nearest Gitea and GitHub have.
Post StatusPost(const Forge& forge, const Status& status);

// The status's name: "vornake", or "vornake (<args>)" for a build with
// arguments, so that builds of one commit with other arguments keep
// statuses of their own.
std::string StatusContext(const std::string& args);

}  // namespace vornake::notify
