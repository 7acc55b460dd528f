// A task's outputs: its log as plain text, the list of its artifact files,
// and the download of one of them. Files go to the client straight from the
// file in bounded pieces, so a request's memory does not grow with the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dyn/format.h"
#include "internal/checksum/checksum.h"
#include "internal/db/db.h"
#include "internal/handler/detail.h"
#include "internal/handler/heldfiles.h"
#include "internal/handler/logwatch.h"
#include "internal/handler/outputs.h"
#include "internal/handler/paths.h"
#include "internal/handler/reply.h"
#include "internal/handler/tasks.h"
#include "net/fileserver.h"
#include "net/url.h"
#include "qel/qel.h"
#include "sqon/sqon.h"
#include "sys/confine.h"
#include "sys/fd.h"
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

// Whether the task has ended, or is gone.
bool buildOver(std::int64_t id) {
  // Asked from memory first: followers look after every piece the build
  // writes, and a query each would cost more than the piece.
  if (env().BM && env().BM->Running(id)) return false;
  const auto row = sqon::QueryRow(*env().DB, "SELECT status FROM builds WHERE id=?", id);
  if (!row || row->empty()) return true;
  const std::string status = row->Str("status");
  if (status == db::StatusSuccess || status == db::StatusFailed || status == db::StatusCancelled) return true;
  return status == db::StatusRunning && env().BM && env().BM->FinalOutcome(id);
}

// Sends what the file holds past offset, and pushes it out; a client that
// is gone fails the write. A read that does not fill the buffer has reached
// the end: what comes later is another change of the file.
void sendGrowth(int fd, std::uint64_t& offset, net::ResponseWriter& w) {
  std::array<char, 64 * 1024> buf;
  bool sent = false;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n <= 0) break;
    w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
    sent = true;
    if (static_cast<std::size_t>(n) < buf.size()) break;
  }
  if (sent) w.Flush();
}

// The log as the build writes it, in one chunked answer that ends when the
// build has ended and every byte is sent. Before the log exists the follower
// waits for it. Between pieces it waits for the file to change (inotify, one
// instance for all followers), looking again at least every second; a
// client that stops reading is dropped when a write makes no progress for
// the server's body limit.
void followLog(std::int64_t id, std::string stored, net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Flush();
  constexpr auto kLookAgain = std::chrono::seconds(1);
  std::uint64_t offset = 0;
  sys::Fd fd;
  std::optional<LogWatch::Interest> interest;
  while (true) {
    if (!fd.Valid() && !stored.empty()) {
      const std::string path = net::CleanPath(env().Workdir + "/" + stored);
      interest.emplace(*env().Logs, path.substr(path.rfind('/') + 1));
      fd = sys::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    }
    // Changes from here on end the wait below at once: what the read misses
    // is read then.
    const std::uint32_t seen = interest ? interest->Changes() : 0;
    const std::uint64_t before = offset;
    if (fd.Valid()) sendGrowth(fd.Get(), offset, w);
    if (offset != before && !interest) continue;
    if (buildOver(id)) {
      if (!fd.Valid() && !stored.empty()) continue;     // one look at a log that came meanwhile
      if (fd.Valid()) sendGrowth(fd.Get(), offset, w);  // what was written before the end
      return;
    }
    if (interest) {
      interest->WaitForChange(seen, kLookAgain);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (const auto found = storedPath(id, Stored::log)) stored = *found;
    }
  }
}

Result handleBuildLog(Args& a, net::ResponseWriter& w, net::Request& r) {
  const auto id = Get<param::Int64>(a, "id");
  const auto found = storedPath(id, Stored::log);
  if (found && r.Method() == "GET" && a.Has("follow") && Get<bool>(a, "follow")) {
    sendBody([&] { followLog(id, *found, w); });
    return nullptr;
  }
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
    try {
      // Its one look at the file describes what is served.
      file = std::make_unique<net::FileContent>(fd);
      if (!file->IsRegular()) err = dyn::SystemError("read " + path, file->IsDir() ? EISDIR : EINVAL);
    } catch (const std::system_error& e) {
      err = dyn::SystemError("stat " + path, e.code().value());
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
  if (!file.content) return refuse(404, texts::FileNotFound);

  const std::string name = target->substr(target->rfind('/') + 1);
  // Of the whole file, so a client that fetched it in ranges checks it too.
  if (const auto digest = checksum::FromHex(file.sha256)) {
    const std::string b64 = checksum::Base64(*digest);
    w.Header().Set("Repr-Digest", "sha-256=:" + b64 + ":");
    w.Header().Set("Digest", "sha-256=" + b64);
  }
  w.Header().Set("Content-Disposition", attachmentDisposition(name));
  sendBody([&] { net::ServeContent(w, r, name, file.content->ModTime(), *file.content); });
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

// A file endpoint's GET and its HEAD twin, which answers as GET would (the
// length and validators included) and leaves the body out.
template <class... Params>
std::pair<zub::handler::Handler::Ptr, zub::handler::Handler::Ptr> getAndHead(const texts::Text& help,
                                                                             zub::handler::Action action,
                                                                             const Params&... params) {
  return {zub::handler::GET()->WithHelp(help.Key())->WithParams(params()...)->WithActions(action),
          zub::handler::New("HEAD")
              ->WithHelp(texts::HelpHead.Key())
              ->WithParams(params()...)
              ->WithActions(action)};
}

void registerLogAPI() {
  const auto followParam = [] { return param::New<bool>("follow")->WithHelp(texts::ParamFollow.Key()); };
  const auto [get, head] = getAndHead(texts::HelpLog, handleBuildLog, idParam, followParam);
  zub::Register(zub::api::New("/api/builds/{id}/log")->WithHandlers(get, head));
}

void registerArtifactAPIs() {
  zub::Register(zub::api::New("/api/builds/{id}/artifacts")
                    ->WithHandlers(zub::handler::GET()
                                       ->WithHelp(texts::HelpArtifacts.Key())
                                       ->WithParams(idParam())
                                       ->WithActions(handleArtifacts)));
  const auto pathParam = [] {
    return param::New<std::string>("path")->IsRequired()->WithHelp(texts::ParamArtifactPath.Key());
  };
  const auto [get, head] = getAndHead(texts::HelpDownload, handleArtifactDownload, idParam, pathParam);
  zub::Register(zub::api::New("/api/builds/{id}/artifacts/download")->WithHandlers(get, head));
}

}  // namespace vornake::handler::detail
