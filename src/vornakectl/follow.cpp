#include "vornakectl/follow.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vornakectl {

namespace {

// One poll reads at most this much of the log, so a huge log is copied in
// bounded pieces rather than held whole.
constexpr std::int64_t kPiece = 1 << 20;

std::string statusOf(Client& client, std::int64_t id) {
  const Envelope e = client.Call("GET", "/api/builds/" + std::to_string(id));
  const auto& d = e.Data();
  if (!d.IsObject() || !d.HasMember("status") || !d["status"].IsString())
    throw Refused(200, "not a task record");
  return d["status"].GetString();
}

// Copies the log from `offset` to its current end; returns the new offset.
std::int64_t copyLog(Client& client, std::int64_t id, std::int64_t offset, std::FILE* out) {
  for (;;) {
    Request req;
    req.target = "/api/builds/" + std::to_string(id) + "/log";
    req.headers = {"Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + kPiece - 1)};
    const Response r = client.Do(req);
    if (r.status == 416) return offset;  // nothing past offset yet
    if (r.IsJson()) {
      try {
        Envelope e(r);
      } catch (const Refused& refused) {
        // Before the build starts there is no log to copy.
        if (refused.code == 404 && std::string(refused.what()) == "日志尚未生成") return offset;
        throw;
      }
      return offset;
    }
    if (r.status != 206 && !(r.status == 200 && offset == 0))
      throw Refused(r.status, "HTTP " + std::to_string(r.status) + " to a log read");
    std::fwrite(r.body.data(), 1, r.body.size(), out);
    std::fflush(out);
    offset += static_cast<std::int64_t>(r.body.size());
    if (r.status == 200 || static_cast<std::int64_t>(r.body.size()) < kPiece) return offset;
  }
}

}  // namespace

bool IsFinal(const std::string& status) {
  return status == "success" || status == "failed" || status == "cancelled";
}

int ExitFor(const std::string& status) {
  if (status == "success") return 0;
  if (status == "cancelled") return 2;
  return 1;
}

std::string FollowTask(Client& client, std::int64_t id, std::FILE* log) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  std::int64_t offset = 0;
  for (;;) {
    // Status first: a log read after a final status holds the build's last byte.
    const std::string status = statusOf(client, id);
    if (log != nullptr) offset = copyLog(client, id, offset, log);
    if (IsFinal(status)) return status;
    // A build's end is seen within 90 ms, however long it ran; a status
    // read costs the service tens of microseconds.
    const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - start);
    std::this_thread::sleep_for(std::min(milliseconds(90), milliseconds(50) + elapsed / 200));
  }
}

}  // namespace vornakectl
