/*
 * Compresses GET responses with gzip through zlib writers kept in a process-wide pool. Gzip takes
 * a writer, points it at the request's writer and returns it with a finishing procedure. The body
 * passes through Write into deflate and out in 16 KB chunks, and the procedure flushes, closes the
 * stream and returns the writer. The idle list is guarded by a mutex, and the in-use count is a
 * relaxed atomic that GzipOutstanding reads.
 */
#include "zub/api/gzip.h"

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "net/http.h"
#include "zub/internal/utils.h"

namespace zub::api {

namespace {

// Idle compressors kept for reuse; each holds about 270 KB of zlib state, so
// a burst beyond this many gives its extra ones back to the system.
constexpr std::size_t maxIdle = 32;
constexpr int gzipWindowBits = 15 + 16;  // 32 KB window, gzip framing
constexpr int memLevel = 8;

// The compressing writer: the compressor and the writer it writes into.
// After a failure of the wrapped writer every further operation fails with
// the same error, as the compressor's stream is broken from there on.
class gzResponseWriter final : public net::ResponseWriter {
 public:
  gzResponseWriter() {
    if (deflateInit2(&Writer, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzipWindowBits, memLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  ~gzResponseWriter() override { deflateEnd(&Writer); }
  gzResponseWriter(const gzResponseWriter&) = delete;
  gzResponseWriter& operator=(const gzResponseWriter&) = delete;

  // Readies a pooled writer for a new response: deflateReset starts a fresh gzip stream with the
  // same settings, and clearing failure_ lets a writer whose last client broke be used again.
  void Reset(net::ResponseWriter& w) {
    deflateReset(&Writer);
    ResponseWriter = &w;
    failure_.clear();
  }

  net::Headers& Header() override { return ResponseWriter->Header(); }

  // The compressed length differs from any length set for the plain body, so Content-Length is
  // removed before the status goes out.
  void WriteHeader(int status) override {
    ResponseWriter->Header().Del("Content-Length");
    ResponseWriter->WriteHeader(status);
  }

  void Write(std::string_view bytes) override {
    if (bytes.empty()) {
      ResponseWriter->Write(bytes);
      return;
    }
    deflateAll(bytes, Z_NO_FLUSH);
  }

  // Z_SYNC_FLUSH pushes every byte zlib still holds out to the wrapped writer, ending on a byte
  // boundary so the client can decode all that was sent so far.
  void Flush() override {
    deflateAll({}, Z_SYNC_FLUSH);
    ResponseWriter->Flush();
  }

  // The finishing steps; each returns the failure's text, empty on success.
  std::string FlushStream() {
    return attempt([this] { Flush(); });
  }
  std::string Close() {
    return attempt([this] { deflateAll({}, Z_FINISH); });
  }

  z_stream Writer{};
  net::ResponseWriter* ResponseWriter = nullptr;

 private:
  template <class F>
  std::string attempt(F step) {
    try {
      step();
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Loops while out_ came back full, since zlib may hold more output, or input is left. A stream
  // error or a throwing wrapped writer is recorded before it is rethrown.
  void deflateAll(std::string_view in, int flush) {
    if (!failure_.empty()) throw std::runtime_error(failure_);
    Writer.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    Writer.avail_in = static_cast<uInt>(in.size());
    do {
      Writer.next_out = reinterpret_cast<Bytef*>(out_);
      Writer.avail_out = sizeof out_;
      const int rc = deflate(&Writer, flush);
      if (rc == Z_STREAM_ERROR) fail("gzip: compressor in an invalid state");
      const std::size_t produced = sizeof out_ - Writer.avail_out;
      if (produced > 0) {
        try {
          ResponseWriter->Write(std::string_view(out_, produced));
        } catch (const std::exception& e) {
          fail(e.what());
        }
      }
    } while (Writer.avail_out == 0 || Writer.avail_in > 0);
  }

  [[noreturn]] void fail(std::string text) {
    failure_ = std::move(text);
    throw std::runtime_error(failure_);
  }

  char out_[16 * 1024];
  std::string failure_;
};

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<gzResponseWriter>> idle;
  std::atomic<std::size_t> outstanding{0};
};

Pool& pool() {
  static Pool p;
  return p;
}

// Builds a new compressor outside the lock when none is idle, since deflateInit2 allocates;
// ownership passes to the caller as a raw pointer until release.
gzResponseWriter* acquire() {
  auto& p = pool();
  std::unique_ptr<gzResponseWriter> gz;
  {
    std::lock_guard lock(p.mu);
    if (!p.idle.empty()) {
      gz = std::move(p.idle.back());
      p.idle.pop_back();
    }
  }
  if (!gz) gz = std::make_unique<gzResponseWriter>();
  p.outstanding.fetch_add(1, std::memory_order_relaxed);
  return gz.release();
}

void release(gzResponseWriter* gz) {
  auto& p = pool();
  std::unique_ptr<gzResponseWriter> owned(gz);
  // The finished request's writer must not stay reachable from a pooled compressor; when maxIdle
  // are already idle, owned frees this one at scope end.
  owned->ResponseWriter = nullptr;
  p.outstanding.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(p.mu);
  if (p.idle.size() < maxIdle) p.idle.push_back(std::move(owned));
}

}  // namespace

Compression Gzip(net::ResponseWriter& w, const net::Request& r) {
  if (r.Method() != "GET") return {};
  const auto& accepted = r.HeaderValues("Accept-Encoding");
  if (accepted.empty() || accepted.front().find("gzip") == std::string::npos) return {};

  gzResponseWriter* gz = acquire();
  gz->Reset(w);
  w.Header().Set("Content-Encoding", "gzip");
  // Both finishing steps are tried and their failures only reported, so release always runs and
  // the outstanding count drops even when the client has gone.
  return Compression{gz, [gz] {
                       if (auto err = gz->FlushStream(); !err.empty())
                         internal::ReportLine("zub.api.gz.Flush():", err);
                       if (auto err = gz->Close(); !err.empty())
                         internal::ReportLine("zub.api.gz.Close():", err);
                       release(gz);
                     }};
}

std::size_t GzipPooled() {
  auto& p = pool();
  std::lock_guard lock(p.mu);
  return p.idle.size();
}

std::size_t GzipOutstanding() {
  return pool().outstanding.load(std::memory_order_relaxed);
}

API::Ptr API::EnableGZIP() {
  return WithCompression(Gzip);
}

}  // namespace zub::api
