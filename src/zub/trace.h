// Call tracing in the W3C Trace Context model. Every call the pipeline serves
// may get a TraceContext: ApiOnEnter asks the sampling hook, continues the
// caller's "Traceparent" (version 00 only) or starts a new trace, gives the
// call a fresh span id and attaches the context to the request; ApiOnExit
// ends it: the reply is recorded and the exit hook sees the finished context
// on the request's thread, before the call's Args go back to their pool.
//
// Contexts are pooled: the TraceHandle ApiOnEnter returns owns the context
// and returns it, emptied, to the pool when it goes away. The exit hook must
// copy what it needs; nothing it is given outlives its return.
//
// Ids come from the kernel's random source through a per-thread buffer; a
// failure to read it throws, and the pipeline answers with the failure reply.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zub/arg/args.h"
#include "zub/internal/reply.h"
#include "zub/traceparent.h"

namespace net {
class Request;
}

namespace zub {

// The identity of the running service; none unless start-up sets one.
struct ServiceInfo {
  std::string Name;
  std::string Address;
  std::string Version;
  std::string Environ;
};

// W3C trace-state entries; the text form lists them newest first.
class TraceState {
 public:
  void Set(std::string key, std::string val);
  std::string String() const;
  void Clear();

 private:
  struct Entry {
    std::string val;
    std::uint16_t ord = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint16_t max_ = 0;
};

struct TraceContext {
  std::optional<ServiceInfo> Service;
  std::map<std::string, std::string> Attrs;
  net::Request* Request = nullptr;
  const internal::Reply* Reply = nullptr;  // set when the call ends
  arg::Args* Args = nullptr;               // set just before the action chain runs
  std::string Route;
  std::string SpanId;        // 16 lower-case hex digits
  std::string SpanName;      // "GET /api/builds/7"
  std::string TraceId;       // 32 lower-case hex digits
  std::string ParentSpanId;  // from the caller's traceparent, else empty
  TraceState states;
  std::int64_t StartTime = 0;  // nanoseconds since the Unix epoch
  std::int64_t EndTime = 0;
  std::uint8_t Flags = 0;  // 1: sampled

  // This call's own traceparent: "00-<trace id>-<span id>-<flags>".
  std::string Traceparent() const;
  // Sets EndTime, runs `proc` (if any), then empties the context whether or
  // not proc threw; the context goes back to its pool with its handle.
  void End(const std::function<void(TraceContext&)>& proc);
  // Clears every field and detaches the context from its request.
  void Reset();
};

// Owns a pooled context; returns it, emptied, to the pool on destruction.
class TraceHandle {
 public:
  TraceHandle() = default;
  explicit TraceHandle(TraceContext* ctx) : ctx_(ctx) {}
  TraceHandle(TraceHandle&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
  TraceHandle& operator=(TraceHandle&& o) noexcept;
  TraceHandle(const TraceHandle&) = delete;
  TraceHandle& operator=(const TraceHandle&) = delete;
  ~TraceHandle();

  TraceContext* get() const { return ctx_; }
  TraceContext* operator->() const { return ctx_; }
  TraceContext& operator*() const { return *ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  TraceContext* ctx_ = nullptr;
};

// Starts the call's trace; an empty handle when the sampling hook answers
// anything but 0 or 1.
TraceHandle ApiOnEnter(net::Request& r, std::string_view route);
// Ends the trace attached to the request, if any: records the reply and calls
// the exit hook.
void ApiOnExit(net::Request& r, const internal::Reply& reply);
// The context attached to the request, or null.
TraceContext* GetTraceContext(const net::Request& r);

// The sampling hook: 0 trace unsampled, 1 trace sampled, anything else no
// trace. Null restores the default (1 for about one call in a hundred).
using TraceFlagFunc = std::function<int(const net::Request&)>;
void WithTraceFlagFunc(TraceFlagFunc hook);
// The exit hook, called with every ended context; null: none.
using PostResponseTrace = std::function<void(TraceContext&)>;
void WithPostResponseTrace(PostResponseTrace hook);
// The process-wide service identity new contexts carry; none: no identity.
void WithServiceInfo(std::optional<ServiceInfo> info);

// Contexts waiting in the pool.
std::size_t PooledTraceContexts();

}  // namespace zub
