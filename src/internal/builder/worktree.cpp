#include "internal/builder/worktree.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "dyn/format.h"

namespace vornake::builder::detail {

namespace fs = std::filesystem;

namespace {

// The directory holding the repository's "worktrees" registrations: .git of
// an ordinary repository, the repository itself when it is bare.
fs::path commonGitDir(const std::string& repoPath) {
  std::error_code ec;
  fs::path dotGit = fs::path(repoPath) / ".git";
  return fs::is_directory(dotGit, ec) ? dotGit : fs::path(repoPath);
}

std::string firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The registration (worktrees/<name>) whose gitdir file names this worktree's
// ".git", or an empty path.
fs::path adminDirOf(const std::string& repoPath, const std::string& worktree) {
  std::error_code ec;
  const fs::path dotGit = fs::path(worktree) / ".git";
  const fs::path canonical = fs::weakly_canonical(dotGit, ec);
  for (const auto& entry : fs::directory_iterator(commonGitDir(repoPath) / "worktrees", ec)) {
    const std::string named = firstLine(entry.path() / "gitdir");
    if (named.empty()) continue;
    if (named == dotGit.string() || (!canonical.empty() && named == canonical.string())) return entry.path();
  }
  return {};
}

// Lock files below the registration; git leaves them behind when it is killed.
std::vector<fs::path> lockFiles(const fs::path& adminDir) {
  std::vector<fs::path> locks;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(adminDir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".lock" && !it->is_directory(ec)) locks.push_back(it->path());
  }
  return locks;
}

// Why git cannot use the existing worktree directory, or empty when it can.
std::string brokenBecause(const std::string& worktree, const fs::path& adminDir) {
  std::error_code ec;
  if (fs::is_empty(worktree, ec) && !ec) return "目录为空";
  if (!fs::is_regular_file(fs::path(worktree) / ".git", ec)) return "缺少 .git 文件";
  if (adminDir.empty()) return "未在仓库中登记";
  // A worktree add that never finished keeps its registration locked.
  if (firstLine(adminDir / "locked") == "initializing") return "创建未完成";
  return "";
}

}  // namespace

std::vector<std::string> RepairWorktree(const std::string& repoPath, const std::string& worktree) {
  std::vector<std::string> done;
  std::error_code ec;
  const fs::path adminDir = adminDirOf(repoPath, worktree);
  const bool present = fs::exists(worktree, ec) || ec;
  if (!present) {
    if (!adminDir.empty()) {
      fs::remove_all(adminDir, ec);
      done.push_back(dyn::Sprintf("worktree 目录已不存在，已清除其登记 %s", adminDir.string()));
    }
    return done;
  }
  if (!adminDir.empty()) {
    for (const auto& lock : lockFiles(adminDir)) {
      if (fs::remove(lock, ec)) done.push_back(dyn::Sprintf("已删除残留的锁文件 %s", lock.string()));
    }
  }
  if (std::string why = brokenBecause(worktree, adminDir); !why.empty()) {
    DropWorktree(repoPath, worktree);
    done.push_back(dyn::Sprintf("worktree 已损坏（%s），重新创建", why));
  }
  return done;
}

void DropWorktree(const std::string& repoPath, const std::string& worktree) {
  std::error_code ec;
  const fs::path adminDir = adminDirOf(repoPath, worktree);
  if (!adminDir.empty()) fs::remove_all(adminDir, ec);
  fs::remove_all(worktree, ec);
}

}  // namespace vornake::builder::detail
