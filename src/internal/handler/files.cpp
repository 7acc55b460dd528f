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
#include "internal/handler/reply.h"
#include "net/fileserver.h"
#include "net/url.h"
#include "qel/qel.h"
#include "sys/confine.h"
#include "sys/walk.h"
#include "zub/zub.h"

namespace vornake::handler::detail {

namespace {

dyn::Error systemError(std::string_view op, const std::string& path, int err) {
  return dyn::Error(dyn::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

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
  if (!found) return refuse(404, "任务不存在");
  const std::string& stored = *found;
  if (stored.empty()) return refuse(404, "日志尚未生成");

  const std::string path = net::CleanPath(env().Workdir + "/" + stored);
  dyn::Error err;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  std::unique_ptr<net::FileContent> file;
  if (fd < 0) {
    err = systemError("open", path, errno);
  } else {
    file = std::make_unique<net::FileContent>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      err = systemError("stat", path, errno);
    } else if (!S_ISREG(st.st_mode)) {
      err = systemError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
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
  if (!stored) return refuse(404, "任务不存在");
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

// Opens a regular file below the artifact directory for serving; none for
// anything else, and for a path whose links lead out of the directory.
// O_NONBLOCK keeps a FIFO from holding the request thread.
std::unique_ptr<net::FileContent> openRegular(int baseFd, const std::string& rel) {
  auto opened = sys::OpenBeneath(baseFd, rel, O_RDONLY | O_NONBLOCK);
  if (!opened.fd.Valid()) return nullptr;
  try {
    auto file = std::make_unique<net::FileContent>(opened.fd.Release());
    return file->IsRegular() ? std::move(file) : nullptr;
  } catch (const std::system_error&) {  // its stat failed
    return nullptr;
  }
}

Result handleArtifactDownload(Args& a, net::ResponseWriter& w, net::Request& r) {
  return serveArtifact(Get<param::Int64>(a, "id"), Get<std::string>(a, "path"), w, r);
}

}  // namespace

Result serveArtifact(std::int64_t id, const std::string& path, net::ResponseWriter& w, net::Request& r) {
  const auto found = storedPath(id, Stored::artifacts);
  if (!found) return refuse(404, "任务不存在");
  const std::string& stored = *found;
  if (stored.empty()) return refuse(404, "该任务没有产物");

  const std::string base = net::CleanPath(env().Workdir + "/" + stored);
  const auto target = artifactTarget(base, path);
  if (!target) return refuse(400, "非法路径");
  const std::string rel = *target == base ? "" : target->substr(base.size() + 1);
  const auto file = env().Artifacts->Open(id, stored, rel);
  if (!file) return refuse(404, "文件不存在");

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

std::size_t HeldFiles::Hash::operator()(const KeyView& k) const noexcept {
  return std::hash<std::string_view>()(k.rel) ^ std::hash<std::int64_t>()(k.id) * 0x9e3779b97f4a7c15ULL;
}

const HeldFiles::Held* HeldFiles::fresh(KeyView key, const std::string& stored,
                                        std::chrono::steady_clock::time_point now) const {
  const auto it = held_.find(key);
  if (it == held_.end() || it->second.stored != stored || now - it->second.opened >= hold_) return nullptr;
  return &it->second;
}

void HeldFiles::keep(KeyView key, Held held) {
  const std::lock_guard lock(mu_);
  const auto it = held_.find(key);
  if (it != held_.end()) {
    it->second = std::move(held);
    return;
  }
  std::erase_if(held_, [&](const auto& entry) { return held.opened - entry.second.opened >= hold_; });
  if (held_.size() >= capacity_) held_.erase(held_.begin());
  held_.emplace(Key{key.id, std::string(key.rel)}, std::move(held));
}

void HeldFiles::Release(std::int64_t id) {
  const std::lock_guard lock(mu_);
  std::erase_if(held_, [id](const auto& entry) { return entry.first.id == id; });
}

void HeldFiles::drop(KeyView key) {
  const std::lock_guard lock(mu_);
  if (const auto it = held_.find(key); it != held_.end()) held_.erase(it);
}

std::shared_ptr<const sys::Fd> HeldFiles::dir(std::int64_t id, const std::string& stored,
                                              std::chrono::steady_clock::time_point now) {
  {
    const std::lock_guard lock(mu_);
    if (const Held* held = fresh({id, ""}, stored, now)) return held->dir;
  }
  auto opened = openArtifactDir(stored);
  if (!opened.fd.Valid()) return nullptr;
  auto dir = std::make_shared<const sys::Fd>(std::move(opened.fd));
  keep({id, ""}, Held{stored, dir, nullptr, now});
  return dir;
}

std::shared_ptr<const net::FileContent> HeldFiles::Open(std::int64_t id, const std::string& stored,
                                                        std::string_view rel) {
  const auto now = std::chrono::steady_clock::now();
  if (!rel.empty()) {
    const std::lock_guard lock(mu_);
    if (const Held* held = fresh({id, rel}, stored, now)) return held->file;
  }
  // A directory removed and made anew since it was opened (restored from a
  // backup) holds no files any more: on a miss the held one is let go and
  // the directory opened afresh.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto base = dir(id, stored, now);
    if (!base) return nullptr;
    std::shared_ptr<const net::FileContent> file = openRegular(base->Get(), std::string(rel));
    if (file) {
      keep({id, rel}, Held{stored, nullptr, file, now});
      return file;
    }
    drop({id, ""});
  }
  return nullptr;
}

sys::Opened openArtifactDir(const std::string& stored) {
  // Every component of the stored path is the service's own directory: a
  // link among them is none of the service's making.
  return sys::OpenBeneath(env().WorkdirFd.Get(), stored, O_RDONLY | O_DIRECTORY, sys::Links::None);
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
                                       ->WithHelp("查看编译日志（纯文本）\n\n"
                                                  "返回日志文件本身；编译进行中也可读取。"
                                                  "跟随日志可用 Range: bytes=N-：返回第 N 字节起的内容"
                                                  "（206），N 已到日志末尾时答复 416。"
                                                  "答复带 ETag 与 Last-Modified，日志未变时条件请求"
                                                  "（If-None-Match）答复 304。")
                                       ->WithParams(idParam())
                                       ->WithActions(handleBuildLog)));
}

void registerArtifactAPIs() {
  zub::Register(zub::api::New("/api/builds/{id}/artifacts")
                    ->WithHandlers(zub::handler::GET()
                                       ->WithHelp("编译产物文件列表\n\n"
                                                  "返回 [{\"path\", \"size\", \"modified\", \"sha256\"}]；"
                                                  "sha256 为收集产物时计算的 SHA-256（十六进制）。")
                                       ->WithParams(idParam())
                                       ->WithActions(handleArtifacts)));
  zub::Register(
      zub::api::New("/api/builds/{id}/artifacts/download")
          ->WithHandlers(zub::handler::GET()
                             ->WithHelp("下载编译产物文件\n\n"
                                        "返回文件本身，支持 Range 与条件请求；"
                                        "带 Repr-Digest 与 Digest 头（整个文件的 SHA-256）。")
                             ->WithParams(idParam(), param::New<std::string>("path")->IsRequired()->WithHelp(
                                                         "产物内文件相对路径"))
                             ->WithActions(handleArtifactDownload)));
}

}  // namespace vornake::handler::detail
