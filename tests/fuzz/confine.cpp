// Paths opened below a directory that holds links of every kind: whatever
// the path, what opens lies inside the directory. The first input byte
// chooses whether links may be followed and whether the realpath fallback
// is used.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "sys/confine.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
  std::string root;  // as resolved, for the prefix check
  Tree() {
    char tmpl[] = "/tmp/fuzz_confine_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    const fs::path top = tmpl;
    fs::create_directories(top / "root" / "sub" / "deep");
    fs::create_directories(top / "outside");
    for (const char* f : {"root/a", "root/sub/b", "root/sub/deep/c", "outside/secret"}) {
      std::FILE* out = std::fopen((top / f).c_str(), "w");
      if (out) std::fclose(out);
    }
    const fs::path r = top / "root";
    fs::create_symlink("a", r / "in");
    fs::create_symlink("sub/deep", r / "deepdir");
    fs::create_symlink("..", r / "sub" / "up");
    fs::create_symlink("../..", r / "sub" / "upup");
    fs::create_symlink("../outside", r / "out");
    fs::create_symlink(top / "outside" / "secret", r / "abs");
    fs::create_symlink("/", r / "slash");
    fs::create_symlink("loop", r / "loop");
    fs::create_symlink("sub/up/sub/up/out", r / "chain");
    char resolved[PATH_MAX];
    if (::realpath(r.c_str(), resolved) == nullptr) std::abort();
    root = resolved;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t len) {
  static const Tree tree;
  if (len == 0) return 0;
  const auto links = (data[0] & 1) ? sys::Links::None : sys::Links::FollowInside;
  sys::ForceRealpathFallback(data[0] & 2);
  const std::string_view rel(reinterpret_cast<const char*>(data + 1), len - 1);
  auto opened = sys::OpenBeneath(tree.root, rel, O_PATH, links);
  if (!opened.fd.Valid()) return 0;
  char resolved[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(opened.fd.Get());
  if (::realpath(proc.c_str(), resolved) == nullptr) std::abort();
  const std::string_view got = resolved;
  if (got != tree.root && !(got.starts_with(tree.root) && got[tree.root.size()] == '/')) std::abort();
  return 0;
}
