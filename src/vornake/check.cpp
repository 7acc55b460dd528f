// The start-up checks that look at the system. Each failure is one line that
// names the key and its value; a token's text is never part of a message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "dyn/format.h"
#include "internal/trigger/rules.h"
#include "sys/fs.h"
#include "tov/tov.h"
#include "vornake/conf.h"

namespace vornake {

namespace {

void requireDirectory(const char* key, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw tov::Errorf("config: %s %s: %s", key, path, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw tov::Errorf("config: %s %s: not a directory", key, path);
}

// Creating and removing a file is the only sure test: access() ignores
// read-only mounts and ACLs alike. 0, or why a file cannot be made in dir.
int writeDenied(const std::string& dir) {
  const std::string probe = dir + "/.vornake-write-check";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(probe.c_str());
  return 0;
}

// The work directory, and its logs/ that every build writes its log into
// (a build that cannot is failed without a word in its own log).
void requireWritable(const std::string& workdir) {
  if (const int err = writeDenied(workdir))
    throw tov::Errorf("config: workdir %s: not writable: %s", workdir, std::strerror(err));
  if (const int err = writeDenied(workdir + "/logs"))
    throw tov::Errorf("config: workdir %s: logs/ not writable: %s", workdir, std::strerror(err));
}

// The log directory: the logger would fall back to standard error, and the
// service's own log would be somewhere no one looks.
void requireLogDirectory(const std::string& path) {
  if (path.empty()) return;
  if (const sys::DirError e = sys::MakeDirs(path, 0755))
    throw tov::Errorf("config: logging.path %s: %s: %s", path, e.path, std::strerror(e.err));
  if (const int err = writeDenied(path))
    throw tov::Errorf("config: logging.path %s: not writable: %s", path, std::strerror(err));
}

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool usableToken(const std::string& token) {
  if (token.empty()) return false;
  for (char c : token) {
    if (isWhiteSpace(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string trimmed(const std::string& line) {
  std::size_t begin = 0, end = line.size();
  while (begin < end && isWhiteSpace(line[begin])) ++begin;
  while (end > begin && isWhiteSpace(line[end - 1])) --end;
  return line.substr(begin, end - begin);
}

// One token a line; blank lines and lines beginning with "#" are skipped.
// key names the file's key in messages.
void readTokenFile(const std::string& key, const std::string& path, std::vector<std::string>& tokens) {
  std::ifstream in(path);
  if (!in) throw tov::Errorf("config: %s %s: %s", key, path, std::strerror(errno));
  std::string line;
  std::size_t number = 0, found = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string token = trimmed(line);
    if (token.empty() || token.front() == '#') continue;
    if (!usableToken(token))
      throw tov::Errorf("config: %s %s: line %d: a token must not hold white space", key, path,
                        static_cast<std::int64_t>(number));
    tokens.push_back(token);
    ++found;
  }
  if (in.bad()) throw tov::Errorf("config: %s %s: %s", key, path, std::strerror(errno));
  if (found == 0) throw tov::Errorf("config: %s %s: holds no token", key, path);
}

bool isWebURL(const std::string& url) {
  for (const char* scheme : {"http://", "https://"}) {
    const std::size_t n = std::strlen(scheme);
    if (url.size() > n && url.compare(0, n, scheme) == 0) return true;
  }
  return false;
}

bool isAddress(const std::string& url) {
  return isWebURL(url) && url.find_first_of(" \t\r\n") == std::string::npos;
}

// A forge's address and repos, and its token, read from its file (like
// api_tokens_file, it is to be readable by the service's user only).
void checkForge(Config::ForgeEntry& entry) {
  notify::Forge& forge = entry.Forge;
  const std::string kind = notify::ForgeKindName(forge.kind);
  if (!forge.url.empty() && (!isAddress(forge.url) || forge.url.find_first_of("?#") != std::string::npos))
    throw tov::Errorf("config: notify %s %s: not an http:// or https:// URL", kind, forge.url);
  for (const auto& [repo, project] : forge.repos) {
    if (notify::ProjectOf(forge, repo, "").empty())
      throw tov::Errorf(
          "config: notify %s: repos.%s: '%s' is not %s", kind, repo, project,
          forge.kind == notify::ForgeKind::GitLab ? "a group/project path" : "an owner/name path");
  }
  std::vector<std::string> tokens;
  readTokenFile("notify " + kind + " token_file", entry.TokenFile, tokens);
  if (tokens.size() > 1)
    throw tov::Errorf("config: notify %s token_file %s: holds %d tokens, not one", kind, entry.TokenFile,
                      static_cast<std::int64_t>(tokens.size()));
  forge.token = tokens.front();
}

}  // namespace

void CheckConfig(Config& c) {
  requireDirectory("repo", c.Repo);
  requireDirectory("workdir", c.Workdir);
  requireWritable(c.Workdir);
  requireLogDirectory(c.Logging.Path);
  if (c.HttpPort < 1 || c.HttpPort > 65535)
    throw tov::Errorf("config: http_port %d: must be between 1 and 65535", c.HttpPort);
  if (!c.UI.empty()) requireDirectory("ui", c.UI);

  if (c.Retention.KeepBuilds < 0)
    throw tov::Errorf("config: retention.keep_builds %d: must not be negative", c.Retention.KeepBuilds);
  if (c.Retention.Interval < std::chrono::seconds(1))
    throw tov::Errorf("config: retention.interval: must be at least 1s");
  if (c.Retention.KeepDays < 0)
    throw tov::Errorf("config: retention.keep_days %d: must not be negative", c.Retention.KeepDays);

  for (const auto& hook : c.Webhooks) {
    if (!isAddress(hook.url))
      throw tov::Errorf("config: notify %s: not an http:// or https:// URL", hook.url);
  }
  for (auto& forge : c.Forges) checkForge(forge);

  if (!c.PublicURL.empty() &&
      (!isWebURL(c.PublicURL) || c.PublicURL.find_first_of(" \t\r\n?#") != std::string::npos ||
       c.PublicURL.find('/', c.PublicURL.find("//") + 2) == c.PublicURL.find("//") + 2))
    throw tov::Errorf("config: public_url %s: not an absolute http:// or https:// URL", c.PublicURL);

  for (std::size_t i = 0; i < c.ApiTokens.size(); ++i) {
    if (!usableToken(c.ApiTokens[i]))
      throw tov::Errorf("config: api_tokens[%d]: a token must not be empty or hold white space",
                        static_cast<std::int64_t>(i));
  }
  if (!c.ApiTokensFile.empty()) readTokenFile("api_tokens_file", c.ApiTokensFile, c.ApiTokens);
  if (c.ApiTokensForReads && c.ApiTokens.empty())
    throw tov::Errorf("config: api_tokens_for_reads true: no api_tokens or api_tokens_file is given");
  CheckClusterKeys(c);
  if (const std::string problem = trigger::Check(c.Triggers); !problem.empty()) throw tov::New(problem);
}

}  // namespace vornake
