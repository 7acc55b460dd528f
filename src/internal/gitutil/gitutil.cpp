#include "internal/gitutil/gitutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string_view>
#include <system_error>

#include "proc/proc.h"
#include "sys/dir.h"
#include "sys/fd.h"
#include "sys/fs.h"
#include "sys/text.h"

namespace vornake::gitutil {

namespace {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectoryEntry(const std::string& root, const sys::DirEntry& e) {
  if (e.type != DT_UNKNOWN) return e.type == DT_DIR;
  struct stat st;
  return ::lstat((root + "/" + e.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

dyn::Error invalidCommit(const std::string& ref) {
  return dyn::Error("无效的提交号: " + ref);
}

// Runs fn on a thread of its own; the future's destructor waits for it, so
// nothing it uses goes away under it. Without a thread to be had, fn runs
// right here.
template <class F>
auto aside(F fn) -> std::future<decltype(fn())> {
  try {
    return std::async(std::launch::async, fn);
  } catch (const std::system_error&) {
    std::promise<decltype(fn())> done;
    done.set_value(fn());
    return done.get_future();
  }
}

}  // namespace

dyn::Value ToValue(const Commit& c) {
  return dyn::Map{{"hash", c.Hash}, {"msg", c.Msg}, {"time", c.Time}};
}

dyn::Value ToValue(const std::vector<Commit>& commits) {
  dyn::List list;
  list.reserve(commits.size());
  for (const auto& c : commits) list.push_back(ToValue(c));
  return list;
}

namespace {

// "30s", "10m", "1500ms": a limit as the configuration writes it.
std::string durationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 60'000 == 0) return std::to_string(ms / 60'000) + "m";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

namespace {

// What Locate settled. Written by Locate before any other thread exists;
// only read from then on.
struct Setup {
  std::string program;   // git's absolute path ("git" when PATH has none)
  std::string root;      // the repository root, absolute and clean; empty: none trusted
  std::string realRoot;  // the same with links resolved, the form git compares safe.directory with
};

Setup& setup() {
  static Setup s{[] {
                   auto [found, err] = proc::LookPath("git");
                   return err ? std::string("git") : found;
                 }(),
                 "", ""};
  return s;
}

std::string realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string text(real);
  std::free(real);
  return text;
}

}  // namespace

dyn::Error Locate(const std::string& repoRoot) {
  auto [found, err] = proc::LookPath("git");
  if (err) return err;
  const std::string root = repoRoot.empty() ? "" : sys::AbsoluteDir(repoRoot);
  setup() = Setup{found, root, root.empty() ? "" : realPath(root)};
  return {};
}

std::vector<std::string> Command(const std::string& dir, const std::vector<std::string>& args) {
  const Setup& s = setup();
  std::vector<std::string> argv;
  argv.reserve(args.size() + 3);
  argv.push_back(s.program);
  const std::string& at = args.size() > 1 && args[0] == "-C" ? args[1] : dir;
  if (!s.root.empty() && !at.empty()) {
    const std::string repo = sys::AbsoluteDir(at);
    const auto slash = repo.rfind('/');
    if (slash != std::string::npos && repo.compare(0, slash, s.root) == 0 && slash == s.root.size()) {
      argv.push_back("-c");
      argv.push_back("safe.directory=" + s.realRoot + repo.substr(slash));
    }
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result<std::string> Run(const std::string& dir, const std::vector<std::string>& args,
                        const proc::RunControl& control) {
  proc::SpawnOptions o;
  o.argv = Command(dir, args);
  o.cwd = dir;
  o.in = proc::Stream::Null();
  o.newProcessGroup = true;
  proc::Result r = proc::Run(std::move(o), control);
  if (r.error) return {{}, r.error};
  const std::string sub = args.empty() ? "" : args.front();
  if (r.timedOut)
    return {{}, dyn::Error("git " + sub + ": 执行超时（" + durationText(control.timeout) + "），已终止")};
  if (!r.status.Success()) {
    return {{}, dyn::Error("git " + sub + ": " + std::string(sys::TrimSpace(r.err)))};
  }
  return {std::move(r.out), {}};
}

bool IsRepo(const std::string& path) {
  return exists(path + "/.git") || (exists(path + "/HEAD") && exists(path + "/objects"));
}

Result<std::vector<std::string>> Repos(const std::string& root) {
  const sys::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {{}, dyn::Error("open " + root + ": " + std::strerror(errno))};
  std::vector<sys::DirEntry> entries;
  if (const int err = sys::ListDir(dir.Get(), entries); err != 0) {
    return {{}, dyn::Error("readdirent " + root + ": " + std::strerror(err))};
  }
  std::vector<std::string> dirs;
  for (auto& e : entries) {
    if (isDirectoryEntry(root, e)) dirs.push_back(std::move(e.name));
  }

  std::sort(dirs.begin(), dirs.end());
  std::vector<std::string> repos;
  for (auto& name : dirs) {
    if (IsRepo(root + "/" + name)) repos.push_back(std::move(name));
  }
  return {std::move(repos), {}};
}

Result<std::vector<std::string>> Branches(const std::string& repo) {
  auto r = Run(repo, {"branch", "--format=%(refname:short)"});
  if (r.error) return {{}, r.error};
  std::vector<std::string> names;
  for (auto line : lines(r.value)) {
    if (auto name = sys::TrimSpace(line); !name.empty()) names.emplace_back(name);
  }
  return {std::move(names), {}};
}

Result<std::vector<Commit>> Commits(const std::string& repo, const std::string& rev, int n) {
  auto r = Run(repo, {"log", "-n" + std::to_string(n), "--pretty=format:%h%x1f%s%x1f%cd",
                      "--date=format:%Y-%m-%d %H:%M:%S", rev, "--"});
  if (r.error) return {{}, r.error};
  std::vector<Commit> commits;
  for (auto line : lines(sys::TrimSpace(r.value))) {
    // Split at the first two separators only: a third part keeps any further
    // separator bytes.
    auto first = line.find('\x1f');
    if (first == std::string_view::npos) continue;
    auto second = line.find('\x1f', first + 1);
    if (second == std::string_view::npos) continue;
    commits.push_back({std::string(line.substr(0, first)),
                       std::string(line.substr(first + 1, second - first - 1)),
                       std::string(line.substr(second + 1))});
  }
  return {std::move(commits), {}};
}

namespace {

// A leading "-" would reach git as an option; a NUL would cut the reference
// short on its way to git, and no reference holds a control byte.
bool passableRef(std::string_view ref) {
  const bool control = std::any_of(ref.begin(), ref.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
  return !ref.starts_with('-') && !control;
}

}  // namespace

Result<VerifiedCommit> VerifyCommit(const std::string& repo, const std::string& ref) {
  if (!passableRef(ref)) return {{}, invalidCommit(ref)};
  // The subject is asked for while the reference is resolved, by the same
  // reference; it is taken only when it comes with the resolved hash. "--"
  // keeps the reference a revision.
  auto early = aside([&] {
    return Run(repo, {"log", "-n1", "--pretty=format:%h%x1f%s", ref + "^{commit}", "--"});
  });
  auto parsed = Run(repo, {"rev-parse", "--short", ref + "^{commit}"});
  if (parsed.error) return {{}, invalidCommit(ref)};
  std::string hash(sys::TrimSpace(parsed.value));
  if (auto guess = early.get(); !guess.error) {
    const std::string_view line = guess.value;
    const auto sep = line.find('\x1f');
    if (sep != std::string_view::npos && line.substr(0, sep) == hash)
      return {{std::move(hash), std::string(sys::TrimSpace(line.substr(sep + 1)))}, {}};
  }
  auto subject = Run(repo, {"log", "-n1", "--pretty=format:%s", hash});
  if (subject.error) return {{}, subject.error};
  return {{std::move(hash), std::string(sys::TrimSpace(subject.value))}, {}};
}

dyn::Error SubmoduleUpdate(const std::string& dir, const proc::RunControl& control) {
  return Run(dir, {"submodule", "update", "--init", "--recursive"}, control).error;
}

namespace {

bool isHex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(c); });
}

// A reference or branch name made of the characters of ordinary branch,
// tag and hash names only, and of path components git accepts: no range,
// no revision suffix, nothing that leaves refs/heads as a path.
bool plainName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.starts_with('-') || name.starts_with('/') ||
      name.ends_with('/') || name.ends_with(".lock") || name.find("..") != std::string_view::npos ||
      name.find("//") != std::string_view::npos || name.find("/.") != std::string_view::npos ||
      name.starts_with('.'))
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '/' || c == '-';
  });
}

// At most `limit` bytes of a file; none when it cannot be read. The buffer
// starts at the file's size (one byte more, to see it grew), not at the
// limit: a packed-refs file is usually a few KB against a limit of MBs.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  const sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  const std::size_t size =
      ::fstat(fd.Get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::string text(std::min(size + 1, limit), '\0');
  std::size_t got = 0;
  while (got < limit) {
    if (got == text.size()) text.resize(std::min(limit, std::max<std::size_t>(2 * got, 4096)));
    const ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// Whether the repository's files show refs/heads/<branch> as git stores a
// branch: a loose ref holding a hash, or a line of packed-refs. False says
// only that this cannot tell (another ref storage, a linked worktree, a
// symbolic or broken ref, a packed-refs beyond a few MB): git is asked then.
bool storedBranch(const std::string& repo, const std::string& branch) {
  std::string gitDir = repo + "/.git";
  struct stat st;
  if (::stat(gitDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (!exists(repo + "/HEAD") || !exists(repo + "/objects")) return false;
    gitDir = repo;  // a bare repository
  }
  const std::string ref = "refs/heads/" + branch;
  if (const auto loose = readSmallFile(gitDir + "/" + ref, 80)) {
    const std::string_view hash = sys::TrimSpace(*loose);
    return (hash.size() == 40 || hash.size() == 64) && isHex(hash);
  }
  const auto packed = readSmallFile(gitDir + "/packed-refs", std::size_t{8} << 20);
  if (!packed || packed->size() == std::size_t{8} << 20) return false;
  for (auto line : lines(*packed)) {
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1) == ref && isHex(line.substr(0, space)))
      return true;
  }
  return false;
}

// The common case in one git run instead of three: the branch is read from
// the repository's files, and one log resolves the reference, giving the
// abbreviated hash and the subject (the first commit a log shows is the one
// it starts from). Anything unexpected gives none, and the caller asks the
// long way.
std::optional<VerifiedCommit> quickBranchAndCommit(const std::string& repo, const std::string& branch,
                                                   const std::string& ref) {
  if (!plainName(ref) || !plainName(branch) || !storedBranch(repo, branch)) return std::nullopt;
  const auto log = Run(repo, {"log", "-n1", "--pretty=format:%h%x1f%s", ref + "^{commit}", "--"});
  if (log.error) return std::nullopt;
  const std::string_view line = log.value;
  const auto sep = line.find('\x1f');
  if (sep == std::string_view::npos || sep == 0 || !isHex(line.substr(0, sep))) return std::nullopt;
  return VerifiedCommit{std::string(line.substr(0, sep)), std::string(sys::TrimSpace(line.substr(sep + 1)))};
}

}  // namespace

BranchAndCommitResult BranchAndCommit(const std::string& repo, const std::string& branch,
                                      const std::string& ref) {
  if (auto quick = quickBranchAndCommit(repo, branch, ref)) return {{true, {}}, {std::move(*quick), {}}};
  auto commit = aside([&] { return VerifyCommit(repo, ref); });
  auto branches = Branches(repo);
  if (branches.error) return {{false, std::move(branches.error)}, commit.get()};
  const bool found = std::find(branches.value.begin(), branches.value.end(), branch) != branches.value.end();
  return {{found, {}}, commit.get()};
}

}  // namespace vornake::gitutil
