#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "internal/gitutil/gitutil.h"
#include "internal/handler/detail.h"
#include "internal/handler/paths.h"
#include "net/url.h"

namespace vornake::handler::detail {

bool hasControlBytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

std::pair<std::string, bool> repoPath(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return {"", false};
  // A NUL byte would cut the name short on its way to the file system.
  if (hasControlBytes(name)) return {"", false};
  std::string dir = env().RepoDir + "/" + std::string(name);
  // Only real directories of the root are repositories, as in the listing:
  // a link would lead the service anywhere on the host.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {std::move(dir), false};
  const bool ok = gitutil::IsRepo(dir);
  return {std::move(dir), ok};
}

bool safeBranch(std::string_view name) {
  return !name.empty() && name.front() != '/' && name.front() != '-' &&
         name.find("..") == std::string_view::npos && !hasControlBytes(name);
}

std::optional<std::string> artifactTarget(const std::string& base, std::string_view path) {
  if (hasControlBytes(path)) return std::nullopt;
  const std::string cleaned = net::CleanPath(path);
  if (cleaned.starts_with('/') || cleaned.find("..") != std::string::npos) return std::nullopt;
  std::string target = net::CleanPath(base + "/" + cleaned);
  if (target != base && !target.starts_with(base + "/")) return std::nullopt;
  return target;
}

std::string withoutServerPaths(std::string text) {
  std::vector<std::string> prefixes;
  for (const std::string& dir : {env().Workdir, env().RepoDir}) {
    // Relative directories already give relative paths.
    if (!dir.starts_with('/')) continue;
    const std::string clean = net::CleanPath(dir);
    if (clean != "/") prefixes.push_back(clean + "/");
  }
  // The longer first, in case one directory lies inside the other.
  std::sort(prefixes.begin(), prefixes.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& prefix : prefixes) {
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
      text.erase(at, prefix.size());
    }
  }
  return text;
}

std::string localStamp(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

sys::Opened openArtifactDir(const std::string& stored) {
  // Every component of the stored path is the service's own directory: a
  // link among them is none of the service's making.
  return sys::OpenBeneath(env().WorkdirFd.Get(), stored, O_RDONLY | O_DIRECTORY, sys::Links::None);
}

}  // namespace vornake::handler::detail
