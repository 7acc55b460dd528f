#include <sys/stat.h>

#include <ctime>

#include "internal/gitutil/gitutil.h"
#include "internal/handler/detail.h"
#include "net/url.h"

namespace vornake::handler::detail {

std::pair<std::string, bool> repoPath(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return {"", false};
  // A NUL byte would cut the name short on its way to the file system.
  if (name.find('\0') != std::string_view::npos) return {"", false};
  std::string dir = env().RepoDir + "/" + std::string(name);
  const bool ok = gitutil::IsRepo(dir);
  return {std::move(dir), ok};
}

bool safeBranch(std::string_view name) {
  return !name.empty() && name.front() != '/' && name.front() != '-' &&
         name.find("..") == std::string_view::npos;
}

std::optional<std::string> artifactTarget(const std::string& base, std::string_view path) {
  const std::string cleaned = net::CleanPath(path);
  if (cleaned.starts_with('/') || cleaned.find("..") != std::string::npos) return std::nullopt;
  std::string target = net::CleanPath(base + "/" + cleaned);
  if (target != base && !target.starts_with(base + "/")) return std::nullopt;
  return target;
}

std::string localStamp(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace vornake::handler::detail
