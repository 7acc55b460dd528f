// "Download all": a task's artifact directory as one .tar.gz, written to the
// client while the directory is walked (no temporary file; memory is a few
// buffers whatever the size). The walk works on directory descriptors and
// never follows a symbolic link: a link is stored as a link only when its
// relative target stays inside the artifact directory, and left out
// otherwise, so nothing outside that directory reaches the archive.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dyn/format.h"
#include "internal/checksum/checksum.h"
#include "internal/handler/detail.h"
#include "internal/handler/outputs.h"
#include "internal/handler/paths.h"
#include "internal/handler/reply.h"
#include "internal/handler/tasks.h"
#include "net/http.h"
#include "qel/qel.h"
#include "sys/dir.h"
#include "sys/fd.h"
#include "sys/path.h"
#include "zub/zub.h"

namespace vornake::handler::detail {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr const char* kSumsName = "SHA256SUMS";

struct ArchiveFree {
  void operator()(archive* a) const noexcept { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};

// The archive's output: the response body. A client that went away ends the
// archive (the callback reports it to libarchive; no exception crosses C).
struct Sink {
  net::ResponseWriter& w;
  bool clientGone = false;
};

la_ssize_t writeToClient(archive*, void* data, const void* buf, size_t n) {
  auto* sink = static_cast<Sink*>(data);
  try {
    sink->w.Write(std::string_view(static_cast<const char*>(buf), n));
    return static_cast<la_ssize_t>(n);
  } catch (...) {
    sink->clientGone = true;
    return -1;
  }
}

class TarWriter {
 public:
  TarWriter(net::ResponseWriter& w, std::string root) : sink_{w}, root_(std::move(root)) {
    rootReal_ = realPath(root_);
  }

  // false when the archive could not be finished (the client went away or
  // libarchive failed); what was sent stays sent. `sums` (sha256sum's form)
  // ends the archive as "SHA256SUMS" unless the outputs hold a file of that
  // name themselves.
  bool Write(int rootFd, const std::string& sums) {
    a_.reset(archive_write_new());
    if (!a_ || archive_write_add_filter_gzip(a_.get()) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(a_.get()) != ARCHIVE_OK ||
        archive_write_open2(a_.get(), &sink_, nullptr, writeToClient, nullptr, nullptr) != ARCHIVE_OK)
      return fail("open");
    if (!walk(rootFd, "")) return false;
    if (!sums.empty() && ::faccessat(rootFd, kSumsName, F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
        !text(kSumsName, sums))
      return false;
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return fail("close");
    return true;
  }

 private:
  bool fail(std::string_view what) {
    if (!sink_.clientGone)
      qel::Logf("artifact archive %s (%s): %s", root_, std::string(what),
                a_ ? archive_error_string(a_.get()) : "out of memory");
    return false;
  }

  static std::string realPath(const std::string& p) {
    std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
    return r ? std::string(r.get()) : std::string();
  }

  bool walk(int dirFd, const std::string& rel) {
    std::vector<std::string> names;
    if (const int err = sys::SortedNames(dirFd, names); err != 0) {
      qel::Logf("artifact archive %s: cannot list %s: %s", root_, rel, std::strerror(err));
      return true;
    }
    for (const auto& name : names) {
      const std::string path = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
      bool ok = true;
      if (S_ISDIR(st.st_mode)) {
        sys::Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        ok = header(path, st, nullptr) && walk(sub.Get(), path);
      } else if (S_ISREG(st.st_mode)) {
        ok = file(dirFd, name, path);
      } else if (S_ISLNK(st.st_mode)) {
        ok = link(dirFd, name, path, st);
      }
      if (!ok) return false;
    }
    return true;
  }

  // Names go in as the file system's bytes. Given as UTF-8 only, a name the
  // process's "C" locale cannot convert made libarchive's pax writer read a
  // null name and crash the service; as bytes it warns and writes them
  // unconverted (hdrcharset=BINARY), which is the name on disk.
  bool header(const std::string& path, const struct stat& st, const char* linkTarget) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_copy_stat(e.get(), &st);
    archive_entry_copy_pathname(e.get(), path.c_str());
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    if (linkTarget) archive_entry_copy_symlink(e.get(), linkTarget);
    if (archive_write_header(a_.get(), e.get()) < ARCHIVE_WARN) return fail(path);
    return true;
  }

  // The bytes are read from the descriptor the header's size came from; a
  // file that shrinks meanwhile is padded by libarchive to that size.
  bool file(int dirFd, const std::string& name, const std::string& path) {
    sys::Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    if (!header(path, st, nullptr)) return false;
    std::string buf(kReadChunk, '\0');
    for (off_t left = st.st_size; left > 0;) {
      const ssize_t n = ::read(fd.Get(), buf.data(), std::min<off_t>(left, static_cast<off_t>(buf.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        qel::Logf("artifact archive %s: %s ended early", root_, path);
        break;
      }
      if (archive_write_data(a_.get(), buf.data(), static_cast<std::size_t>(n)) < 0) return fail(path);
      left -= n;
    }
    if (archive_write_finish_entry(a_.get()) != ARCHIVE_OK) return fail(path);
    return true;
  }

  bool text(const std::string& path, const std::string& content) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname_utf8(e.get(), path.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
    archive_entry_set_mtime(e.get(), std::time(nullptr), 0);
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return fail(path);
    if (archive_write_data(a_.get(), content.data(), content.size()) < 0) return fail(path);
    if (archive_write_finish_entry(a_.get()) != ARCHIVE_OK) return fail(path);
    return true;
  }

  bool link(int dirFd, const std::string& name, const std::string& path, const struct stat& st) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return true;
    target.resize(static_cast<std::size_t>(n));
    if (target.front() == '/' || rootReal_.empty()) return true;
    const std::string resolved = realPath(root_ + "/" + path);
    if (resolved.empty() || !resolved.starts_with(rootReal_ + "/")) return true;
    return header(path, st, target.c_str());
  }

  std::unique_ptr<archive, ArchiveFree> a_;
  Sink sink_;
  std::string root_, rootReal_;
};

// Safe in a quoted header parameter: letters, digits and ". _ + -"; the
// rest is "_" (the exact name travels in filename*).
std::string asciiName(std::string_view name) {
  std::string out;
  for (unsigned char c : name)
    out.push_back(std::isalnum(c) || c == '.' || c == '_' || c == '+' || c == '-' ? static_cast<char>(c)
                                                                                  : '_');
  return out;
}

std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

Result handleArtifactArchive(Args& a, net::ResponseWriter& w, net::Request&) {
  return serveArchive(Get<param::Int64>(a, "id"), w);
}

}  // namespace

std::string attachmentDisposition(std::string_view fileName) {
  return "attachment; filename=\"" + asciiName(fileName) + "\"; filename*=UTF-8''" + percentEncoded(fileName);
}

Result serveArchive(std::int64_t id, net::ResponseWriter& w) {
  const auto row = buildRecord(id);
  if (!row || row->empty()) return refuse(404, texts::TaskNotFound);
  const std::string stored = row->Str("artifact_dir");
  if (stored.empty()) return refuse(404, texts::NoArtifacts);
  const std::string base = sys::CleanPath(env().Workdir + "/" + stored);
  // Opened as the list and the download open it: a stored directory that
  // is (or lies under) a link is not there at all.
  const auto root = openArtifactDir(stored);
  if (!root.fd.Valid()) return refuse(404, texts::NoArtifacts);

  std::string branch = row->Str("branch");
  std::replace(branch.begin(), branch.end(), '/', '-');
  const std::string name = row->Str("repo") + "-" + branch + "-" + std::to_string(id) + ".tar.gz";
  w.Header().Set("Content-Type", "application/gzip");
  w.Header().Set("Content-Disposition", attachmentDisposition(name));
  w.WriteHeader(200);
  TarWriter(w, base).Write(root.fd.Get(), checksum::SumsText(artifactSums(stored)));
  return nullptr;
}

void registerArchiveAPI() {
  zub::Register(zub::api::New("/api/builds/{id}/artifacts/archive")
                    ->WithHandlers(zub::handler::GET()
                                       ->WithHelp(texts::HelpArchive.Key())
                                       ->WithParams(idParam())
                                       ->WithActions(handleArtifactArchive)));
}

}  // namespace vornake::handler::detail
