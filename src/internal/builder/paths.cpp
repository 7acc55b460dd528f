/*
 * Builds and splits slash-separated paths purely as strings, cleaning them through sys::CleanPath,
 * and formats a local time as a minute stamp; nothing here touches the file system.
 */
#include "internal/builder/paths.h"

#include "sys/path.h"

namespace vornake::builder::detail {

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? joined : sys::CleanPath(joined);
}

std::string dirName(std::string_view path) {
  std::string clean = sys::CleanPath(path);
  std::size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string minuteStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // strftime returns 0 when the text does not fit in buf, and the stamp then comes back empty.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &tm);
  return std::string(buf, n);
}

}  // namespace vornake::builder::detail
