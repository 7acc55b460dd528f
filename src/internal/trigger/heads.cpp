/*
 * Reads branch heads from a git directory's files. readPacked first fills the map from
 * packed-refs, then readLoose overwrites entries with the loose files under refs/heads, so a loose
 * ref wins.
 */
#include "internal/trigger/heads.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vornake::trigger {

namespace {

namespace fs = std::filesystem;

bool isHash(std::string_view text) {
  // Only full lowercase hex hashes pass: 40 characters for SHA-1 or 64 for SHA-256.
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void readPacked(const std::string& gitDir, Heads& heads) {
  std::ifstream in(gitDir + "/packed-refs");
  constexpr std::string_view prefix = "refs/heads/";
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    // The space test comes first, so an empty line never reads line[0]; the '#' header and the '^'
    // peeled-tag lines are skipped.
    if (space == std::string::npos || line[0] == '#' || line[0] == '^') continue;
    const std::string_view name = std::string_view(line).substr(space + 1);
    if (!name.starts_with(prefix) || !isHash(std::string_view(line).substr(0, space))) continue;
    heads[std::string(name.substr(prefix.size()))] = line.substr(0, space);
  }
}

void readLoose(const std::string& gitDir, Heads& heads) {
  const fs::path root = fs::path(gitDir) / "refs" / "heads";
  std::error_code ec;
  // A missing refs/heads sets ec and the loop never runs; the recursion yields names such as
  // "feature/x".
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().lexically_relative(root).string();
    if (name.ends_with(".lock")) continue;
    std::ifstream in(it->path());
    std::string hash;
    in >> hash;
    if (isHash(hash)) heads[name] = hash;
  }
}

}  // namespace

std::string GitDir(const std::string& repoDir) {
  struct stat st {};
  const std::string dotGit = repoDir + "/.git";
  if (::stat(dotGit.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dotGit;
  return repoDir;
}

Heads ReadHeads(const std::string& gitDir) {
  Heads heads;
  readPacked(gitDir, heads);
  readLoose(gitDir, heads);
  return heads;
}

}  // namespace vornake::trigger
