#include "sys/path.h"

#include <algorithm>
#include <vector>

namespace sys {

namespace {

// True when cleaning would give the path back unchanged: no empty, "." or
// ".." element and no trailing slash. Request paths nearly always are, and
// answering that in one pass spares the element list.
bool alreadyClean(std::string_view path) {
  if (path == "/") return true;
  std::size_t pos = path.front() == '/' ? 1 : 0;
  while (true) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view elem = path.substr(pos, end - pos);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == path.size()) return true;
    pos = end + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (alreadyClean(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t leadingDotDots = 0;  // ".." that a relative path cannot resolve
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem != "..") {
      kept.push_back(elem);
    } else if (kept.size() > leadingDotDots) {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(elem);
      ++leadingDotDots;
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace sys
