// The pieces the endpoints share: the environment, the name and path checks,
// the task's reply form and the artifact walk. Internal to the handler unit
// (and its tests).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/pager.h"
#include "internal/handler/handler.h"
#include "net/fileserver.h"
#include "net/http.h"
#include "sqon/record.h"
#include "sys/confine.h"
#include "zub/param/param.h"
#include "zub/zub.h"

namespace vornake::handler::detail {

// The framework names every endpoint's handler is written with.
using zub::arg::Args;
using zub::arg::Get;
using zub::handler::Result;
namespace param = zub::param;

// The environment Setup wrote.
Env& env();

// The directory of repository `name` below the repository root, and whether
// it is a repository. A name that is empty, ".", ".." or holds a "/" or a
// control byte names no repository (and nothing is looked at); neither does
// a symbolic link in the root, wherever it points.
std::pair<std::string, bool> repoPath(std::string_view name);

// Whether a name holds a NUL or another control byte (below 0x20, or 0x7f):
// such names are refused before they reach the file system or git, which
// would cut them short or read them differently.
bool hasControlBytes(std::string_view text);

// A branch text may reach git as a revision: not empty, not beginning with
// "/" or "-", without ".." anywhere, and without control bytes.
bool safeBranch(std::string_view name);

void registerRepoAPIs();
// The task endpoints, with the log and artifact endpoints in their place.
void registerBuildAPIs();
void registerLogAPI();
void registerArtifactAPIs();
// POST /api/builds/{id}/rebuild.
void registerRebuildAPI();

// The task number of every "{id}" path: int64, greater than 0.
zub::param::Typed<zub::param::Int64>::Ptr idParam();

// The task row of `id` ("SELECT * FROM builds"), none when there is no such task.
std::optional<sqon::Record> buildRecord(std::int64_t id);
// The task's stored log or artifact path alone ("" while unset), for the
// file endpoints, which need nothing else of the row; nullopt when there is
// no such task.
enum class Stored { log, artifacts };
std::optional<std::string> storedPath(std::int64_t id, Stored which);

// The reply form of a task row: id as an integer, the texts, and whether a
// log and artifacts exist (the stored paths never leave the service).
sqon::Record toRecord(const sqon::Record& row);

// The ten header columns of the task list, in order.
sqon::Records buildListHead();

// The column a sort key orders by (the key itself when unknown), descending
// when desc is present and true.
common::Order sortFunc(const std::string& key, std::optional<bool> desc);

// The task's artifact directory (stored as relative to the work directory),
// opened below the work directory with no link anywhere on the way: an
// output directory that a build script made a link is never entered.
sys::Opened openArtifactDir(const std::string& stored);

// The artifact files of ended tasks downloaded lately, and their
// directories, held open for a moment: a burst of downloads of one file (a
// fleet of devices fetching an image) opens it once, and a burst over many
// files of one task opens each below the directory it already holds. Callers
// ask whether the task still exists first (a deleted task's id is never asked
// for again, ids are not reused); a deletion lets the task's files go
// (Release), so that their space is freed with them. What is held is served
// for `hold` at most: a file or directory that an operator replaced is served
// as it is now after that, and at once when a directory was removed
// outright. At most `capacity` files and directories are held; entries past
// their time go when a new one comes, and a new one takes the place of an
// arbitrary one when all are current. Safe for concurrent use.
class HeldFiles {
 public:
  explicit HeldFiles(std::size_t capacity = 64,
                     std::chrono::steady_clock::duration hold = std::chrono::seconds(1))
      : capacity_(capacity), hold_(hold) {}

  // The regular file `rel` below the task's artifact directory (`stored`, as
  // openArtifactDir opens it), links followed only while they stay inside;
  // none when there is no such file.
  std::shared_ptr<const net::FileContent> Open(std::int64_t id, const std::string& stored,
                                               std::string_view rel);
  // Lets everything held of the task go (it was deleted).
  void Release(std::int64_t id);

 private:
  struct Key {
    std::int64_t id;
    std::string rel;  // "" holds the directory
  };
  struct KeyView {
    std::int64_t id;
    std::string_view rel;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const noexcept;
    std::size_t operator()(const Key& k) const noexcept { return (*this)(KeyView{k.id, k.rel}); }
  };
  struct Equal {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return a.id == b.id && std::string_view(a.rel) == std::string_view(b.rel);
    }
  };
  struct Held {
    std::string stored;
    std::shared_ptr<const sys::Fd> dir;            // the directory's entry
    std::shared_ptr<const net::FileContent> file;  // a file's entry
    std::chrono::steady_clock::time_point opened;
  };

  // The entry of (id, rel) opened from `stored` less than hold_ ago, if any.
  const Held* fresh(KeyView key, const std::string& stored, std::chrono::steady_clock::time_point now) const;
  void keep(KeyView key, Held held);
  void drop(KeyView key);
  std::shared_ptr<const sys::Fd> dir(std::int64_t id, const std::string& stored,
                                     std::chrono::steady_clock::time_point now);

  const std::size_t capacity_;
  const std::chrono::steady_clock::duration hold_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Held, Hash, Equal> held_;
};

// Every non-directory entry below the directory open as dirFd, depth first,
// each directory's entries in ascending byte order, symbolic links listed as
// links and never followed: {"path", "size", "modified"}. A walk error ends
// the walk; what was listed stands.
sqon::Records walkArtifacts(int dirFd);

// The SHA-256 sums computed when the task's artifacts (`stored`) were
// collected, path -> hex; empty for artifacts collected before sums were.
std::map<std::string, std::string> artifactSums(const std::string& stored);

// The file an artifact path names below base (the task's artifact directory,
// clean): the path is cleaned lexically and refused (none) when it is
// absolute, holds ".." anywhere or a control byte, or leads outside base. An
// empty path names base itself. Links are not looked at here: opening the
// target below base (sys::OpenBeneath) confines what they lead to.
std::optional<std::string> artifactTarget(const std::string& base, std::string_view path);

// Answers with a build log: ETag and Last-Modified (304 when unchanged) and
// at most one byte range ("N-", "N-M", "-K"); any other Range is answered
// 416 with "bytes */SIZE", as is a start at or past the end.
void serveLog(net::ResponseWriter& w, net::Request& r, const net::FileContent& log);

// The archive endpoint: the task's artifact directory as a streamed .tar.gz.
void registerArchiveAPI();

// The download and the archive of task id's artifacts, answered as their
// endpoints answer (refusals as replies).
Result serveArtifact(std::int64_t id, const std::string& path, net::ResponseWriter& w, net::Request& r);
Result serveArchive(std::int64_t id, net::ResponseWriter& w);
// "attachment; filename=..." naming a download: the name in ASCII, and
// exactly as UTF-8 in filename* (RFC 6266, RFC 5987).
std::string attachmentDisposition(std::string_view fileName);

// The badge and the latest artifacts of a branch, asked for as suffixes of
// the branch's path ("<branch>/badge.svg", "<branch>/latest/artifacts/download",
// "<branch>/latest/artifacts/archive"), which the commits endpoint's
// catch-all receives. False when `branch` ends in none of them.
bool branchSuffix(Args& a, const std::string& repo, const std::string& branch, net::ResponseWriter& w,
                  net::Request& r, Result& out);

// The text of an error for a reply: the work directory and the repository
// root are cut from every path in it, which leaves the paths as they are
// stored ("logs/7.log") and repository names. The service log keeps the
// full text.
std::string withoutServerPaths(std::string text);

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string localStamp(std::int64_t unixSeconds);

}  // namespace vornake::handler::detail
