// A task's outputs: its log as plain text, the list of its artifact files,
// and the download of one of them. Files go to the client straight from the
// file in bounded pieces, so a request's memory does not grow with the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "dyn/format.h"
#include "internal/checksum/checksum.h"
#include "internal/handler/detail.h"
#include "internal/handler/heldfiles.h"
#include "internal/handler/outputs.h"
#include "internal/handler/paths.h"
#include "internal/handler/reply.h"
#include "internal/handler/tasks.h"
#include "net/fileserver.h"
#include "net/url.h"
#include "qel/qel.h"
#include "sys/confine.h"
#include "sys/walk.h"
#include "zub/zub.h"

namespace vornake::handler::detail {

namespace {

// Copies the body; a client that goes away mid-transfer has nothing left to
// be answered, so that is not a failure of the request.
template <class F>
void sendBody(F&& write) {
  try {
    write();
  } catch (const net::Failure&) {
  }
}

Result handleBuildLog(Args& a, net::ResponseWriter& w, net::Request& r) {
  const auto id = Get<param::Int64>(a, "id");
  const auto found = storedPath(id, Stored::log);
  if (!found) return refuse(404, texts::TaskNotFound);
  const std::string& stored = *found;
  if (stored.empty()) return refuse(404, texts::LogNotWritten);

  const std::string path = net::CleanPath(env().Workdir + "/" + stored);
  dyn::Error err;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  std::unique_ptr<net::FileContent> file;
  if (fd < 0) {
    err = dyn::SystemError("open " + path, errno);
  } else {
    file = std::make_unique<net::FileContent>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      err = dyn::SystemError("stat " + path, errno);
    } else if (!S_ISREG(st.st_mode)) {
      err = dyn::SystemError("read " + path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
  }
  if (err) {
    qel::Logf("handleBuildLog.ReadFile(id=%d, lp=%s): %v", id, stored, err);
    return refuse(500, err);
  }

  // A running build's log is served as far as it is written now.
  sendBody([&] { serveLog(w, r, *file); });
  return nullptr;
}

Result handleArtifacts(Args& a, net::ResponseWriter&, net::Request&) {
  const auto stored = storedPath(Get<param::Int64>(a, "id"), Stored::artifacts);
  if (!stored) return refuse(404, texts::TaskNotFound);
  sqon::Records files;
  if (!stored->empty()) {
    if (const auto base = openArtifactDir(*stored); base.fd.Valid()) files = walkArtifacts(base.fd.Get());
    const auto sums = artifactSums(*stored);
    for (auto& file : files) {
      if (const auto it = sums.find(file.Str("path")); it != sums.end()) file.Set("sha256", it->second);
    }
  }
  return zub::Reply(200).WithData(dyn::Value(sqon::ToDyn(files)));
}

Result handleArtifactDownload(Args& a, net::ResponseWriter& w, net::Request& r) {
  return serveArtifact(Get<param::Int64>(a, "id"), Get<std::string>(a, "path"), w, r);
}

}  // namespace

Result serveArtifact(std::int64_t id, const std::string& path, net::ResponseWriter& w, net::Request& r) {
  const auto found = storedPath(id, Stored::artifacts);
  if (!found) return refuse(404, texts::TaskNotFound);
  const std::string& stored = *found;
  if (stored.empty()) return refuse(404, texts::NoArtifacts);

  const std::string base = net::CleanPath(env().Workdir + "/" + stored);
  const auto target = artifactTarget(base, path);
  if (!target) return refuse(400, texts::InvalidPath);
  const std::string rel = *target == base ? "" : target->substr(base.size() + 1);
  const auto file = env().Artifacts->Open(id, stored, rel);
  if (!file) return refuse(404, texts::FileNotFound);

  const std::string name = target->substr(target->rfind('/') + 1);
  // Of the whole file, so a client that fetched it in ranges checks it too.
  const auto sums = artifactSums(stored);
  if (const auto it = sums.find(rel); it != sums.end()) {
    if (const auto digest = checksum::FromHex(it->second)) {
      const std::string b64 = checksum::Base64(*digest);
      w.Header().Set("Repr-Digest", "sha-256=:" + b64 + ":");
      w.Header().Set("Digest", "sha-256=" + b64);
    }
  }
  w.Header().Set("Content-Disposition", attachmentDisposition(name));
  sendBody([&] { net::ServeContent(w, r, name, file->ModTime(), *file); });
  return nullptr;
}

std::map<std::string, std::string> artifactSums(const std::string& stored) {
  const std::string dir = net::CleanPath(env().Workdir + "/" + stored);
  if (!dir.starts_with(env().Workdir + "/")) return {};
  return checksum::ReadSums(checksum::SumsPath(dir));
}

sqon::Records walkArtifacts(int dirFd) {
  sqon::Records out;
  sys::Walk(dirFd, [&](const std::string& rel, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return true;
    out.push_back(sqon::Record{{"path", rel},
                               {"size", static_cast<std::int64_t>(st.st_size)},
                               {"modified", localStamp(st.st_mtim.tv_sec)}});
    return true;
  });
  return out;
}

void registerLogAPI() {
  zub::Register(zub::api::New("/api/builds/{id}/log")
                    ->WithHandlers(zub::handler::GET()
                                       ->WithHelp(texts::HelpLog.Key())
                                       ->WithParams(idParam())
                                       ->WithActions(handleBuildLog)));
}

void registerArtifactAPIs() {
  zub::Register(zub::api::New("/api/builds/{id}/artifacts")
                    ->WithHandlers(zub::handler::GET()
                                       ->WithHelp(texts::HelpArtifacts.Key())
                                       ->WithParams(idParam())
                                       ->WithActions(handleArtifacts)));
  zub::Register(
      zub::api::New("/api/builds/{id}/artifacts/download")
          ->WithHandlers(zub::handler::GET()
                             ->WithHelp(texts::HelpDownload.Key())
                             ->WithParams(idParam(), param::New<std::string>("path")->IsRequired()->WithHelp(
                                                         texts::ParamArtifactPath.Key()))
                             ->WithActions(handleArtifactDownload)));
}

}  // namespace vornake::handler::detail
