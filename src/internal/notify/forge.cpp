/*
 * Works out where a repository lives at a forge and forms the POST that sets a commit status
 * there; nothing is sent from here. ProjectOf takes the forge's repos entry when there is one.
 * Otherwise it splits the remote with splitURL and hostOfAuthority, matches its host against the
 * forge's web address, strips ".git" and the forge's own path prefix, and lets validProject check
 * the segment shape. StatusPost joins apiBase, the per-kind project path and token headers, and a
 * JSON body from statusBody, where forgeState maps the build state to each forge's word.
 */
#include "internal/notify/forge.h"

#include <algorithm>
#include <cctype>

#include "dyn/json.h"
#include "net/url.h"

namespace vornake::notify {

namespace {

// The web address taken for a GitHub forge whose url is empty; apiBase then turns it into the API
// host.
constexpr std::string_view kGitHubWeb = "https://github.com";

struct HostAndPath {
  std::string host;  // lower case, without user or port
  std::string path;
};

// Each byte goes through unsigned char, so a byte above 0x7f never reaches std::tolower as a
// negative value.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// "user@host:port" -> "host"; a bracketed IPv6 address keeps its brackets.
std::string hostOfAuthority(std::string authority) {
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  const auto colon = authority.find(':', authority.starts_with('[') ? authority.find(']') : 0);
  if (colon != std::string::npos) authority.erase(colon);
  return lowered(authority);
}

// scheme://authority/path, or the scp-like [user@]host:path git also takes
// (no "/" before its ":"); none for a local path.
std::optional<HostAndPath> splitURL(const std::string& url) {
  if (const auto scheme = url.find("://"); scheme != std::string::npos) {
    const auto start = scheme + 3;
    const auto slash = url.find('/', start);
    const auto end = slash == std::string::npos ? url.size() : slash;
    return HostAndPath{hostOfAuthority(url.substr(start, end - start)),
                       slash == std::string::npos ? "" : url.substr(slash)};
  }
  const auto colon = url.find(':');
  const auto slash = url.find('/');
  // "git@host:team/fw" gives host "host" and path "team/fw". No colon, a leading colon, or a "/"
  // before the first colon (as in "./a:b") is read as a local path, which gives none.
  if (colon == std::string::npos || colon == 0 || (slash != std::string::npos && slash < colon))
    return std::nullopt;
  return HostAndPath{hostOfAuthority(url.substr(0, colon)), url.substr(colon + 1)};
}

std::string trimmedSlashes(std::string path) {
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Splits at every "/" and keeps empty pieces: "a//b" gives {"a","","b"} and "" gives {""}. This
// lets validProject reject doubled, leading or trailing slashes as empty segments.
std::vector<std::string> segmentsOf(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return segments;
    start = slash + 1;
  }
}

// owner/name for Gitea and GitHub, group[/subgroup...]/name for GitLab; no
// empty, "." or ".." segment (it would move the API path).
bool validProject(ForgeKind kind, const std::string& path) {
  const auto segments = segmentsOf(path);
  // Gitea and GitHub need exactly two segments; GitLab takes two or more, as in "grp/sub/fw".
  if (segments.size() < 2 || (kind != ForgeKind::GitLab && segments.size() != 2)) return false;
  return std::none_of(segments.begin(), segments.end(),
                      [](const std::string& s) { return s.empty() || s == "." || s == ".."; });
}

std::string webAddress(const Forge& forge) {
  return forge.url.empty() && forge.kind == ForgeKind::GitHub ? std::string(kGitHubWeb) : forge.url;
}

std::string apiBase(const Forge& forge) {
  std::string web = webAddress(forge);
  while (!web.empty() && web.back() == '/') web.pop_back();
  switch (forge.kind) {
    case ForgeKind::Gitea:
      return web + "/api/v1";
    case ForgeKind::GitLab:
      return web + "/api/v4";
    case ForgeKind::GitHub:
      // github.com answers at its own API host; an enterprise server below
      // its address.
      if (const auto at = splitURL(web); at && at->host == "github.com") return "https://api.github.com";
      return web + "/api/v3";
  }
  // Reached only for a kind value outside the three enumerators.
  return web;
}

std::string forgeState(ForgeKind kind, const std::string& state) {
  const bool lab = kind == ForgeKind::GitLab;
  // Every state other than running, success and cancelled, "failed" included, maps to the failure
  // word.
  if (state == "running") return lab ? "running" : "pending";
  if (state == "success") return "success";
  if (state == "cancelled") return lab ? "canceled" : "error";
  return lab ? "failed" : "failure";
}

std::string statusBody(const Forge& forge, const Status& status) {
  std::string body;
  dyn::JsonWriter w(body);
  w.BeginObject();
  // Gitea and GitHub name the status under "context"; GitLab takes the same text as "name".
  if (forge.kind != ForgeKind::GitLab) w.Key("context").String(status.context);
  w.Key("description").String(status.description);
  if (forge.kind == ForgeKind::GitLab) w.Key("name").String(status.context);
  w.Key("state").String(forgeState(forge.kind, status.state));
  w.Key("target_url").String(status.targetURL);
  w.EndObject();
  return body;
}

}  // namespace

std::optional<ForgeKind> ParseForgeKind(std::string_view name) {
  if (name == "gitea") return ForgeKind::Gitea;
  if (name == "gitlab") return ForgeKind::GitLab;
  if (name == "github") return ForgeKind::GitHub;
  return std::nullopt;
}

const char* ForgeKindName(ForgeKind kind) {
  switch (kind) {
    case ForgeKind::Gitea:
      return "gitea";
    case ForgeKind::GitLab:
      return "gitlab";
    case ForgeKind::GitHub:
      return "github";
  }
  return "?";
}

std::string ProjectOf(const Forge& forge, const std::string& repo, const std::string& remote) {
  // An entry in forge.repos decides alone: if it has the wrong shape, the result is "" and the
  // remote is not tried.
  if (const auto named = forge.repos.find(repo); named != forge.repos.end())
    return validProject(forge.kind, named->second) ? named->second : "";
  const auto at = splitURL(remote);
  const auto home = splitURL(webAddress(forge));
  if (!at || !home || at->host.empty() || at->host != home->host) return "";
  std::string path = trimmedSlashes(at->path);
  if (path.ends_with(".git")) path.resize(path.size() - 4);
  // A forge served below a path has it in its http(s) remotes too.
  if (const std::string prefix = trimmedSlashes(home->path);
      !prefix.empty() && path.starts_with(prefix + "/"))
    path.erase(0, prefix.size() + 1);
  return validProject(forge.kind, path) ? path : "";
}

Post StatusPost(const Forge& forge, const Status& status) {
  Post post;
  post.body = statusBody(forge, status);
  post.headers.push_back("Content-Type: application/json");
  if (forge.kind == ForgeKind::GitLab) {
    // GitLab takes the whole project path, subgroups included, as one escaped piece, and the token
    // goes in a PRIVATE-TOKEN header.
    post.url = apiBase(forge) + "/projects/" + net::PathEscape(status.project) + "/statuses/" + status.commit;
    post.headers.push_back("PRIVATE-TOKEN: " + forge.token);
    return post;
  }
  // Expects a project from ProjectOf, which for Gitea and GitHub holds exactly one "/". Owner and
  // name are escaped separately around it.
  const auto slash = status.project.find('/');
  post.url = apiBase(forge) + "/repos/" + net::PathEscape(status.project.substr(0, slash)) + "/" +
             net::PathEscape(status.project.substr(slash + 1)) + "/statuses/" + status.commit;
  if (forge.kind == ForgeKind::Gitea) {
    // Gitea takes the "token" scheme; GitHub takes "Bearer" along with its media type and API
    // version headers.
    post.headers.push_back("Authorization: token " + forge.token);
  } else {
    post.headers.push_back("Authorization: Bearer " + forge.token);
    post.headers.push_back("Accept: application/vnd.github+json");
    post.headers.push_back("X-GitHub-Api-Version: 2022-11-28");
  }
  return post;
}

std::string StatusContext(const std::string& args) {
  // For example, args "-j4" give "vornake (-j4)".
  return args.empty() ? "vornake" : "vornake (" + args + ")";
}

}  // namespace vornake::notify
