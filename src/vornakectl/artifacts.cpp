/*
 * Downloads the artifacts a build lists into a directory, one at a time. Each listed path is first
 * checked by safeRelative. The body then streams through a HashedFile into "<path>.part", which is
 * renamed into place unless its SHA-256 differs from the listed one or, when none is listed, from
 * a Repr-Digest or Digest header. Refusals and unsafe paths count as skipped and mismatches as
 * mismatched, while an exception during a download removes the part file and propagates. Bar draws
 * an optional progress line per file on standard error.
 */
#include "vornakectl/artifacts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "internal/checksum/checksum.h"
#include "sys/fd.h"
#include "vornakectl/hashed_file.h"

namespace vornakectl {

namespace fs = std::filesystem;

namespace {

// A path from the list that names a place inside the directory: relative,
// no empty, "." or ".." component, no control byte.
bool safeRelative(const std::string& path) {
  // Absolute paths are refused outright. The loop then walks the components between slashes, so
  // "a//b", "a/./b", "../x" and a trailing slash all fail.
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Control bytes, including newline, would otherwise reach file names and the checksum lines
  // printed to out.
  for (const unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The sha-256 member of a Repr-Digest field ("sha-256=:<base64>:") or of
// a Digest field ("sha-256=<base64>"), as base64.
std::optional<std::string> digestField(const std::string& field) {
  constexpr std::string_view kKey = "sha-256=";
  auto at = field.find(kKey);
  // The upper-case key is tried only when no lower-case one appears; both keys have the same
  // length, so kKey.size() serves either.
  if (at == std::string::npos) at = field.find("SHA-256=");
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + kKey.size();
  // A colon right after the key marks the byte-sequence form, which ends at the next colon;
  // otherwise the value ends at a comma or blank. E.g. "sha-256=:abc=:" and "sha-256=abc=, md5=x"
  // both give "abc=".
  const bool colon = start < field.size() && field[start] == ':';
  if (colon) ++start;
  const auto end = colon ? field.find(':', start) : field.find_first_of(", \t", start);
  return field.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class Bar {
 public:
  Bar(std::string name) : name_(std::move(name)) {}
  // Ends the line the bar kept redrawing with \r, so later output starts on a fresh line.
  ~Bar() {
    if (drawn_) std::fputc('\n', stderr);
  }
  void operator()(std::int64_t now, std::int64_t total) {
    const auto t = std::chrono::steady_clock::now();
    // Redraws at most every 100 ms, but the first call and the final one (now == total) always
    // draw.
    if (drawn_ && now != total && t - last_ < std::chrono::milliseconds(100)) return;
    last_ = t;
    drawn_ = true;
    constexpr int kWidth = 30;
    // E.g. 5 MiB of 20 MiB fills 5*30/20 = 7 cells; an unknown total of 0 leaves the bar empty.
    const int filled = total > 0 ? static_cast<int>(now * kWidth / total) : 0;
    std::fprintf(stderr, "\r%-40.40s [%s%s] %6.1f MiB", name_.c_str(), std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, ' ').c_str(), static_cast<double>(now) / (1 << 20));
    std::fflush(stderr);
  }

 private:
  std::string name_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

Downloaded DownloadArtifacts(Client& client, std::int64_t id, const std::string& dir, bool progress,
                             std::FILE* out) {
  const std::string base = "/api/builds/" + std::to_string(id) + "/artifacts";
  const Envelope list = client.Call("GET", base);
  Downloaded result;
  // A list that is not an array yields all-zero counts; Call itself throws on a refused reply.
  if (!list.Data().IsArray()) return result;
  for (const auto& entry : list.Data().GetArray()) {
    // Entries without a string path are dropped silently and are not counted as skipped.
    if (!entry.IsObject() || !entry.HasMember("path") || !entry["path"].IsString()) continue;
    const std::string path = entry["path"].GetString();
    if (!safeRelative(path)) {
      std::fprintf(stderr, "vornakectl: %s: not a path inside the directory, skipped\n", path.c_str());
      ++result.skipped;
      continue;
    }
    std::string listed;
    if (entry.HasMember("sha256") && entry["sha256"].IsString()) listed = entry["sha256"].GetString();

    const fs::path target = fs::path(dir) / path;
    // Data goes to a .part sibling first, so the target name only appears once the file is
    // verified.
    const fs::path part = target.string() + ".part";
    fs::create_directories(target.parent_path());
    sys::Fd file(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.Valid())
      throw std::runtime_error("cannot write " + part.string() + ": " + std::strerror(errno));
    // Held in an optional so it can be destroyed before the descriptor closes, on both the error
    // path and the normal path.
    std::optional<HashedFile> written(std::in_place, file.Get(), part.string());
    std::string refusal;
    Request req;
    req.target = base + "/download?path=" + client.Escape(path);
    req.longTransfer = true;
    // The sink sees the response head as it stands when each piece arrives. A non-200 status or a
    // JSON envelope body is collected in refusal instead of being hashed into the file.
    req.sink = [&](const Response& head, std::string_view piece) {
      if (head.status != 200 || head.IsEnvelope()) {  // a refusal, read below
        refusal.append(piece);
        return;
      }
      written->Add(piece);
    };
    std::optional<Bar> bar;
    if (progress) {
      bar.emplace(path);
      req.progress = [&](std::int64_t now, std::int64_t total) { (*bar)(now, total); };
    }
    Response r;
    std::array<std::uint8_t, 32> digest{};
    try {
      r = client.Do(req);
      digest = written->Finish();
    } catch (...) {
      // Any failure removes the part file and rethrows, which stops the whole download at this
      // artifact.
      written.reset();
      file.Close();
      fs::remove(part);
      throw;
    }
    written.reset();
    bar.reset();
    file.Close();
    if (r.status != 200 || r.IsEnvelope()) {
      fs::remove(part);
      // A link among the outputs that leads out of them is not served.
      r.body = std::move(refusal);
      try {
        // Construction succeeds only for an HTTP 200 JSON reply whose code is 200, such as an
        // envelope sent in place of the file; that case reports just the status.
        static_cast<void>(Envelope(r));
        std::fprintf(stderr, "vornakectl: %s: refused (HTTP %ld)\n", path.c_str(), r.status);
      } catch (const Refused& e) {
        std::fprintf(stderr, "vornakectl: %s: %ld %s\n", path.c_str(), e.code, e.what());
      }
      ++result.skipped;
      continue;
    }
    const std::string hex = vornake::checksum::Hex(digest);
    bool matches = true;
    // A listed checksum is compared as hex, a header digest as base64; with neither, the file is
    // accepted.
    if (!listed.empty()) {
      matches = listed == hex;
    } else if (auto field = digestField(r.Header("repr-digest"));
               field || (field = digestField(r.Header("digest")))) {
      matches = *field == vornake::checksum::Base64(digest);
    }
    if (!matches) {
      fs::remove(part);
      std::fprintf(stderr, "vornakectl: %s: checksum mismatch (got %s)\n", path.c_str(), hex.c_str());
      ++result.mismatched;
      continue;
    }
    // Renaming over an existing target replaces it.
    fs::rename(part, target);
    // Two spaces between hash and path give the line sha256sum -c expects.
    std::fprintf(out, "%s  %s\n", hex.c_str(), path.c_str());
    ++result.files;
  }
  return result;
}

}  // namespace vornakectl
