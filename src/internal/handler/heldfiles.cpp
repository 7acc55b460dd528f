#include "internal/handler/heldfiles.h"

#include <fcntl.h>

#include <functional>
#include <system_error>
#include <utility>

#include "internal/handler/outputs.h"
#include "internal/handler/paths.h"

namespace vornake::handler::detail {

namespace {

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

}  // namespace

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
  keep({id, ""}, Held{stored, dir, nullptr, "", now});
  return dir;
}

HeldFiles::File HeldFiles::Open(std::int64_t id, const std::string& stored, std::string_view rel) {
  const auto now = std::chrono::steady_clock::now();
  if (!rel.empty()) {
    const std::lock_guard lock(mu_);
    if (const Held* held = fresh({id, rel}, stored, now)) return {held->file, held->sha256};
  }
  // A directory removed and made anew since it was opened (restored from a
  // backup) holds no files any more: on a miss the held one is let go and
  // the directory opened afresh.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto base = dir(id, stored, now);
    if (!base) return {};
    std::shared_ptr<const net::FileContent> file = openRegular(base->Get(), std::string(rel));
    if (file) {
      const auto sums = artifactSums(stored);
      const auto sum = sums.find(std::string(rel));
      std::string sha256 = sum == sums.end() ? "" : sum->second;
      keep({id, rel}, Held{stored, nullptr, file, sha256, now});
      return {std::move(file), std::move(sha256)};
    }
    drop({id, ""});
  }
  return {};
}

}  // namespace vornake::handler::detail
