/*
 * Keeps one TraceContext per traced call. ApiOnEnter asks the sampling hook, takes a context from
 * a free list guarded by a mutex, fills its ids, times and route, and attaches it to the request
 * under the address of attachKey. ApiOnExit finds it again, stamps the end time and reply, and
 * runs the exit hook. The three process-wide settings live in Published holders, which the With*
 * functions write and each call reads without a lock. A context re-enters the pool only through
 * release, which resets it first, so acquire always returns an empty one.
 */
#include "zub/trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "net/http.h"
#include "zub/random.h"

namespace zub {

namespace {

// The address requests are keyed by when a context is attached to them.
const char attachKey = 0;

// Wall-clock time, so StartTime and EndTime are nanoseconds since the Unix epoch, as the header
// states.
std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// This is the hook while none is set or a null one is given. It answers 1 (sampled) when
// RandomUnit() falls below 0.01, else 0 (traced but unsampled), so by itself it never skips a
// call.
int defaultSampling(const net::Request&) {
  return RandomUnit() < 0.01 ? 1 : 0;
}

// Hooks and identity are set at start-up (and by tests) and read by every
// call. A reader keeps a per-thread copy and only compares a version number,
// so reading takes no lock and writes to no shared cache line; a replaced
// value lives on until every thread that held it has made its next call or
// ended. One instance per T: the per-thread copy belongs to the type.
template <class T>
class Published {
 public:
  explicit Published(std::shared_ptr<const T> v = nullptr) : value_(std::move(v)) {}
  void Set(std::shared_ptr<const T> v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
    version_.fetch_add(1, std::memory_order_release);
  }
  const std::shared_ptr<const T>& Get() {
    thread_local Copy copy;
    const std::uint64_t v = version_.load(std::memory_order_acquire);
    // The first Get on a thread always refreshes, because the copy starts at version ~0 while the
    // counter starts at 0. The version is read again under the lock, where Set changes value and
    // version together, so the copy's number always matches its value.
    if (copy.version != v) {
      std::lock_guard lock(mu_);
      copy.value = value_;
      copy.version = version_.load(std::memory_order_relaxed);
    }
    return copy.value;
  }

 private:
  struct Copy {
    std::uint64_t version = ~std::uint64_t{0};
    std::shared_ptr<const T> value;
  };
  std::mutex mu_;
  std::shared_ptr<const T> value_;
  std::atomic<std::uint64_t> version_{0};
};

Published<TraceFlagFunc> samplingHook{std::make_shared<const TraceFlagFunc>(defaultSampling)};
Published<PostResponseTrace> exitHook;
Published<ServiceInfo> serviceInfo;

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<TraceContext>> free;
};

// A function-local static exists on first use, whatever the order of static initialisation. The
// pool keeps every released context, so it grows to the most contexts ever live at once.
Pool& pool() {
  static Pool p;
  return p;
}

TraceContext* acquire() {
  auto& p = pool();
  {
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      TraceContext* ctx = p.free.back().release();
      p.free.pop_back();
      return ctx;
    }
  }
  return new TraceContext();
}

// The context is emptied before pooling, so acquire can hand it out as is. If growing the free
// list throws, the context is deleted, which keeps this noexcept for handle destructors.
void release(TraceContext* ctx) noexcept {
  ctx->Reset();
  auto& p = pool();
  std::lock_guard lock(p.mu);
  try {
    p.free.emplace_back(ctx);
  } catch (...) {
    delete ctx;
  }
}

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out += hexDigits[bytes[i] >> 4];
    out += hexDigits[bytes[i] & 0x0F];
  }
}

// Writes 2*bytes lower-case hex digits: 16 bytes give the 32-digit trace id and 8 give the
// 16-digit span id. `bytes` must not exceed 16, the size of buf.
void randomHex(std::size_t bytes, std::string& out) {
  std::uint8_t buf[16];
  RandomBytes(buf, bytes);
  out.clear();
  appendHex(out, buf, bytes);
}

}  // namespace

void TraceState::Set(std::string key, std::string val) {
  std::lock_guard lock(mu_);
  auto& e = entries_[std::move(key)];
  e.val = std::move(val);
  e.ord = ++max_;
}

std::string TraceState::String() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::uint16_t, std::string>> items;
  items.reserve(entries_.size());
  for (const auto& [key, e] : entries_) items.emplace_back(e.ord, key + "=" + e.val);
  // Highest order first. After Set("a","1"), Set("b","2"), Set("a","3") the orders are a=3 and
  // b=2, so the text is "a=3,b=2".
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out;
  for (const auto& [ord, text] : items) {
    if (!out.empty()) out += ',';
    out += text;
  }
  return out;
}

void TraceState::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  max_ = 0;
}

std::string TraceContext::Traceparent() const {
  // "00-%s-%s-%02x", without the formatter: one record per sampled call needs it.
  std::string out;
  // That is 3 + 32 + 1 + 16 + 3 = 55 characters for full ids, the same length ParseTraceparent
  // accepts.
  out.reserve(3 + TraceId.size() + 1 + SpanId.size() + 3);
  out.append("00-").append(TraceId).append("-").append(SpanId).append("-");
  appendHex(out, &Flags, 1);
  return out;
}

void TraceContext::End(const std::function<void(TraceContext&)>& proc) {
  EndTime = nowNanos();
  // The destructor runs Reset whether proc returns or throws, so a throwing exit hook still leaves
  // the context emptied and detached.
  struct Resetter {
    TraceContext& ctx;
    ~Resetter() { ctx.Reset(); }
  } resetter{*this};
  if (proc) proc(*this);
}

void TraceContext::Reset() {
  // The context is detached only while the request still points at it. A second Reset, from End
  // and then from release, therefore leaves any other attachment alone.
  if (Request != nullptr && Request->Attached(&attachKey) == this) Request->Attach(&attachKey, nullptr);
  Service.reset();
  Attrs.clear();
  Request = nullptr;
  Reply = nullptr;
  Args = nullptr;
  Route.clear();
  SpanId.clear();
  SpanName.clear();
  TraceId.clear();
  ParentSpanId.clear();
  states.Clear();
  StartTime = EndTime = 0;
  Flags = 0;
}

TraceHandle& TraceHandle::operator=(TraceHandle&& o) noexcept {
  if (this != &o) {
    if (ctx_) release(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

TraceHandle::~TraceHandle() {
  if (ctx_) release(ctx_);
}

TraceHandle ApiOnEnter(net::Request& r, std::string_view route) {
  const auto& sampling = samplingHook.Get();
  const int flag = (*sampling)(r);
  if (flag != 0 && flag != 1) return {};

  TraceHandle handle(acquire());
  TraceContext& c = *handle;
  // A valid caller header overrides the hook's flag: a hook answer of 0 with "…-01" gives Flags 1.
  // The hook's answer is kept only when a new trace starts.
  if (auto tp = ParseTraceparent(r.Header("Traceparent"))) {
    c.TraceId = std::move(tp->traceId);
    c.ParentSpanId = std::move(tp->parentId);
    c.Flags = tp->flags;
  } else {
    randomHex(16, c.TraceId);
    c.Flags = static_cast<std::uint8_t>(flag);
  }
  randomHex(8, c.SpanId);
  c.SpanName.assign(r.Method()).append(" ").append(r.Path());
  c.StartTime = nowNanos();
  c.Request = &r;
  if (const auto& info = serviceInfo.Get()) c.Service = *info;
  c.Route.assign(route);
  r.Attach(&attachKey, &c);
  return handle;
}

void ApiOnExit(net::Request& r, const internal::Reply& reply) {
  TraceContext* ctx = GetTraceContext(r);
  if (ctx == nullptr) return;
  const auto& hook = exitHook.Get();
  ctx->End([&](TraceContext& c) {
    c.Reply = &reply;
    if (hook && *hook) (*hook)(c);
  });
}

TraceContext* GetTraceContext(const net::Request& r) {
  return static_cast<TraceContext*>(r.Attached(&attachKey));
}

void WithTraceFlagFunc(TraceFlagFunc hook) {
  // A null hook becomes defaultSampling again, so ApiOnEnter can call the stored hook without
  // checking it.
  samplingHook.Set(
      std::make_shared<const TraceFlagFunc>(hook ? std::move(hook) : TraceFlagFunc(defaultSampling)));
}

void WithPostResponseTrace(PostResponseTrace hook) {
  exitHook.Set(hook ? std::make_shared<const PostResponseTrace>(std::move(hook)) : nullptr);
}

void WithServiceInfo(std::optional<ServiceInfo> info) {
  serviceInfo.Set(info ? std::make_shared<const ServiceInfo>(std::move(*info)) : nullptr);
}

std::size_t PooledTraceContexts() {
  auto& p = pool();
  std::lock_guard lock(p.mu);
  return p.free.size();
}

}  // namespace zub
