#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "dyn/format.h"
#include "qel/detail.h"
#include "qel/handler.h"
#include "sys/fs.h"

namespace qel {

namespace {

using detail::Fd;
using detail::OsError;

constexpr std::int64_t defaultSplit = 10485760;
constexpr std::int64_t defaultKeep = 10;
constexpr std::string_view baseName = "log";

// Paths of rotated log files waiting for housekeeping. Pushing never blocks
// the logging thread, and a path already waiting is not queued twice: one pass
// handles every rotated file of that name.
class RotatedQueue {
 public:
  void Push(const std::string& path) {
    std::lock_guard lock(mu_);
    if (closed_ || std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return;
    paths_.push_back(path);
    ready_.notify_one();
  }

  // Waits for the next path; none once the queue is closed.
  std::optional<std::string> Pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !paths_.empty(); });
    if (closed_) return std::nullopt;
    auto path = std::move(paths_.front());
    paths_.pop_front();
    return path;
  }

  // Paths still waiting are dropped: their files stay on disk uncompressed
  // until a later pass over the same name picks them up.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    paths_.clear();
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> paths_;
  bool closed_ = false;
};

// Compresses src into dst as a gzip stream at level 1. A failure leaves no
// partial dst behind.
OsError gzipFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return detail::osError("open", src, errno);
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return detail::osError("open", dst, errno);
  auto fail = [&](OsError e) {
    out.Close();
    ::unlink(dst.c_str());
    return e;
  };

  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail(detail::plainError("gzip " + src + ": cannot start compression"));
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, deflateEnd);

  std::vector<unsigned char> inBuf(1 << 16), outBuf(1 << 16);
  for (int flush = Z_NO_FLUSH; flush != Z_FINISH;) {
    const ssize_t n = ::read(in.Get(), inBuf.data(), inBuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(detail::osError("read", src, errno));
    }
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = inBuf.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = outBuf.data();
      z.avail_out = static_cast<uInt>(outBuf.size());
      if (deflate(&z, flush) == Z_STREAM_ERROR)
        return fail(detail::plainError("gzip " + src + ": stream error"));
      const auto have = outBuf.size() - z.avail_out;
      const std::string_view chunk(reinterpret_cast<const char*>(outBuf.data()), have);
      if (const int e = detail::writeAll(out.Get(), chunk)) return fail(detail::osError("write", dst, e));
    } while (z.avail_out == 0);
  }
  if (const int e = out.Close()) return fail(detail::osError("close", dst, e));
  return {};
}

// One housekeeping pass for the log file `path`: compresses its rotated files
// and removes the oldest compressed ones until fewer than `keep` remain.
void housekeep(const std::string& path, std::int64_t keep, const std::weak_ptr<Handler>& owner) {
  namespace fs = std::filesystem;
  const fs::path active(path);
  const std::string prefix = active.filename().string() + ".";
  std::vector<std::string> rotated;
  std::error_code ec;
  for (fs::directory_iterator it(active.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.starts_with(prefix) && it->is_regular_file(ec)) rotated.push_back(it->path().string());
  }

  std::set<std::string> compressed;  // byte order: the fixed-width stamps sort oldest first
  for (const auto& file : rotated) {
    if (file.ends_with(".gz")) {
      compressed.insert(file);
    } else if (const auto e = gzipFile(file, file + ".gz")) {
      detail::onErr(e, owner.lock());  // the uncompressed file stays for the next pass
    } else {
      ::unlink(file.c_str());
      compressed.insert(file + ".gz");
    }
  }
  while (!compressed.empty() && static_cast<std::int64_t>(compressed.size()) >= keep) {
    ::unlink(compressed.begin()->c_str());
    compressed.erase(compressed.begin());
  }
}

std::string rotationStamp() {
  const time_t now = ::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[32];
  return std::string(buf, strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local));
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class rotatedHandler final : public RotatingHandler, public std::enable_shared_from_this<rotatedHandler> {
 public:
  rotatedHandler(std::string dir, std::int64_t split, std::int64_t keep)
      : dir_(std::move(dir)),
        active_(dir_ + "/" + std::string(baseName)),
        split_(split),
        keep_(keep),
        rotateAt_(split) {}

  ~rotatedHandler() override { Close(); }

  void Start() {
    worker_ = std::thread([queue = queue_, keep = keep_, owner = std::weak_ptr<Handler>(shared_from_this())] {
      while (const auto path = queue->Pop()) housekeep(*path, keep, owner);
    });
  }

  void Emit(const LogItem& item) noexcept override {
    // Failures are reported once the mutex is released: the permission
    // fallback closes this handler.
    std::vector<OsError> failures;
    try {
      const auto text = detail::render(item);
      std::lock_guard lock(mu_);
      emitLocked(text, failures);
    } catch (...) {
    }
    if (failures.empty()) return;
    const auto self = weak_from_this().lock();
    for (const auto& e : failures) detail::onErr(e, self);
  }

  dyn::Error Close() noexcept override {
    if (closed_.exchange(true)) return {};
    queue_->Close();
    {
      std::lock_guard lock(mu_);
      file_.Close();
    }
    if (worker_.joinable()) {
      // The housekeeping thread itself closes the handler when it falls back
      // after a permission failure; it ends on its own after this pass.
      if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
      } else {
        worker_.join();
      }
    }
    return {};
  }

  const std::string& Dir() const override { return dir_; }

 private:
  void emitLocked(std::string_view text, std::vector<OsError>& failures) {
    if (!file_) {
      if (auto e = openActive()) {
        failures.push_back(std::move(e));
        return;  // the item is dropped; the next one tries again
      }
    }
    detail::writeAll(file_.Get(), text);  // a lost item is not worth more than the next one
    struct stat st;
    if (::fstat(file_.Get(), &st) != 0) {
      failures.push_back(detail::osError("stat", active_, errno));
      return;
    }
    if (st.st_size >= rotateAt_) rotate(st.st_size, failures);
  }

  OsError openActive() {
    if (auto e = detail::makeDirs(dir_)) return e;
    file_ = Fd(::open(active_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!file_) return detail::osError("open", active_, errno);
    return {};
  }

  // Renames the full file away and lets the next item start a new one. When
  // the rename fails the file stays the active one (reopened by the next item)
  // and the next attempt waits until it has grown by another `split`, so a
  // persistent failure is reported once per split rather than per item.
  void rotate(std::int64_t size, std::vector<OsError>& failures) {
    if (const int e = file_.Close()) failures.push_back(detail::osError("close", active_, e));
    const auto rotated = nextRotatedName();
    if (::rename(active_.c_str(), rotated.c_str()) != 0) {
      failures.push_back(detail::osError("rename", active_ + " " + rotated, errno));
      rotateAt_ = size + split_;
      return;
    }
    rotateAt_ = split_;
    queue_->Push(active_);
  }

  // "log.<stamp>", or "log.<stamp>_NNNNNN" when that second already has a
  // rotated file: '_' sorts after ".gz", so the names stay in rotation order.
  std::string nextRotatedName() {
    const auto stamp = rotationStamp();
    int seq = stamp == lastStamp_ ? lastSeq_ + 1 : 0;
    std::string name;
    for (;; ++seq) {
      name = active_ + "." + stamp;
      if (seq > 0) name += dyn::Sprintf("_%06d", seq);
      if (!exists(name) && !exists(name + ".gz")) break;
    }
    lastStamp_ = stamp;
    lastSeq_ = seq;
    return name;
  }

  const std::string dir_;
  const std::string active_;
  const std::int64_t split_;
  const std::int64_t keep_;
  const std::shared_ptr<RotatedQueue> queue_ = std::make_shared<RotatedQueue>();
  std::thread worker_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // guards everything below, held for a whole Emit
  Fd file_;
  std::int64_t rotateAt_;
  std::string lastStamp_;
  int lastSeq_ = 0;
};

}  // namespace

std::pair<std::shared_ptr<RotatingHandler>, dyn::Error> RotatedHandler(std::string dir, std::int64_t split,
                                                                       std::int64_t keep) {
  try {
    dir = sys::AbsoluteDir(dir);
    if (auto e = detail::makeDirs(dir)) return {nullptr, e.err};
    auto handler = std::make_shared<rotatedHandler>(std::move(dir), split > 0 ? split : defaultSplit,
                                                    keep > 0 ? keep : defaultKeep);
    handler->Start();
    return {handler, {}};
  } catch (const std::exception& e) {
    return {nullptr, dyn::Error(e.what())};
  }
}

}  // namespace qel
