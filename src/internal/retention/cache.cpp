/*
 * Trims a cache directory by size: one walk records each regular file's modification time,
 * relative path and size and sums the sizes, the list is sorted oldest first, and files are
 * unlinked until the running total fits maxBytes. A directory that cannot be opened yields an
 * all-zero report. A file that fails to unlink keeps its bytes in the total, so newer files go in
 * its place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "internal/retention/retention.h"
#include "sys/fd.h"
#include "sys/walk.h"

namespace vornake::retention {

CacheReport TrimCache(const std::string& cacheDir, std::uint64_t maxBytes) {
  CacheReport report;
  sys::Fd root(::open(cacheDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.Valid()) return report;
  // Files only, oldest change first: what a cache has not written for the
  // longest is what it is least likely to need.
  std::vector<std::tuple<std::int64_t, std::string, std::uint64_t>> files;
  sys::Walk(root.Get(), [&](const std::string& rel, const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // Nanoseconds since the epoch as the first tuple field, so sorting orders by time and only
      // ties fall back to the path.
      files.emplace_back(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                         rel, size);
      report.bytesBefore += size;
    }
    return true;
  });
  std::sort(files.begin(), files.end());
  std::uint64_t total = report.bytesBefore;
  for (const auto& [mtime, rel, size] : files) {
    if (total <= maxBytes) break;
    if (::unlinkat(root.Get(), rel.c_str(), 0) != 0) continue;
    total -= size;
    report.bytesFreed += size;
    ++report.files;
  }
  return report;
}

}  // namespace vornake::retention
