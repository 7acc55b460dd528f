#include "zub/api/api.h"

#include <malloc.h>
#include <re2/re2.h>

#include <atomic>
#include <shared_mutex>

#include "net/date.h"
#include "tov/tov.h"
#include "zub/api/responser.h"
#include "zub/api/settings.h"
#include "zub/internal/i18n.h"
#include "zub/internal/utils.h"

namespace zub::api {

namespace {

// Requests read a snapshot of the list; adding (at start-up) replaces it, so
// no request copies the actions or waits on a writer for longer than a pointer copy.
struct GlobalActionList {
  std::shared_mutex mu;
  std::shared_ptr<const std::vector<handler::Action>> actions =
      std::make_shared<std::vector<handler::Action>>();
};

GlobalActionList& globalActions() {
  static GlobalActionList list;
  return list;
}

// Written before serving starts, only read afterwards.
AccessCheck& accessCheck() {
  static AccessCheck check;
  return check;
}

std::atomic<std::int64_t> maxBodySize{0};
std::atomic<bool> rawJSONSwitch{false};

std::vector<std::string> wildcardNames(const std::string& endpoint) {
  static const RE2 wildcard(R"(\{(\w+)(?:\.\.\.)?\})");
  std::vector<std::string> names;
  re2::StringPiece input(endpoint);
  std::string name;
  while (RE2::FindAndConsume(&input, wildcard, &name)) names.push_back(name);
  return names;
}

}  // namespace

std::int64_t MaxBodySize() {
  return maxBodySize.load(std::memory_order_relaxed);
}
bool RawJSONSwitch() {
  return rawJSONSwitch.load(std::memory_order_relaxed);
}
void SetMaxBodySize(std::int64_t maxBytes) {
  maxBodySize.store(maxBytes, std::memory_order_relaxed);
}
void SetRawJSON(bool on) {
  rawJSONSwitch.store(on, std::memory_order_relaxed);
}

void SetAccessCheck(AccessCheck check) {
  accessCheck() = std::move(check);
}

std::shared_ptr<const std::vector<handler::Action>> GlobalActions() {
  auto& list = globalActions();
  std::shared_lock lock(list.mu);
  return list.actions;
}

void AddGlobalAction(handler::Action action) {
  auto& list = globalActions();
  std::unique_lock lock(list.mu);
  auto next = std::make_shared<std::vector<handler::Action>>(*list.actions);
  next->push_back(std::move(action));
  list.actions = std::move(next);
}

API::API(std::string endpoint) : endPoint_(std::move(endpoint)), pathArgs_(wildcardNames(endPoint_)) {}

API::Ptr New(std::string_view endpoint) {
  std::string path(endpoint);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return API::Ptr(new API(std::move(path)));
}

void API::addHandler(handler::Handler::Ptr h) {
  const std::string method = h->Method();
  handlers_.insert_or_assign(method, std::move(h));
}

API::Ptr API::WithCORS(cors::Handler proc) {
  corsProc_ = std::move(proc);
  return shared_from_this();
}

API::Ptr API::WithCompression(CompressionProc proc) {
  gzWriter_ = std::move(proc);
  return shared_from_this();
}

API::Ptr API::WithRawJSON(bool on) {
  rawJSON_ = on;
  return shared_from_this();
}

void API::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  // The default policy is taken when the endpoint first serves, so that
  // start-up may set it after declaring endpoints.
  std::call_once(init_, [this] {
    if (!corsProc_) corsProc_ = cors::GlobalPolicy();
  });
  try {
    if (corsProc_) corsProc_(w, r);
    if (cors::IsCrossSiteWrite(r)) {
      net::Error(w, "Forbidden", 403);
      return;
    }
    if (const handler::Handler* h = dispatch(w, r)) serve(*h, w, r);
  } catch (const std::exception& e) {
    // Only the stages before the recovery can get here (a failing CORS
    // procedure or writer); the connection must survive it all the same.
    internal::ReportLine("zub.API.ServeHTTP:", e.what());
  } catch (...) {
    internal::ReportLine("zub.API.ServeHTTP:", "unknown exception");
  }
}

// Chooses the handler for the method, or answers HEAD, OPTIONS and 405 here
// and returns null.
const handler::Handler* API::dispatch(net::ResponseWriter& w, net::Request& r) const {
  if (const auto& check = accessCheck(); check && !check(r)) {
    w.Header().Set("WWW-Authenticate", "Bearer");
    net::Error(w, "Unauthorized", 401);
    return nullptr;
  }
  const std::string_view method = r.Method();
  auto it = handlers_.find(method);
  if (it == handlers_.end() && method == "HEAD" && !handlers_.empty()) {
    std::string allow;
    for (const auto& [m, h] : handlers_) {  // std::map: ascending byte order
      if (m == "*") continue;
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Date", net::FormatHTTPDate(std::chrono::system_clock::now()));
    w.Header().Set("Allow", allow);
    w.WriteHeader(200);
    return nullptr;
  }
  if (it == handlers_.end()) it = handlers_.find("*");
  if (it == handlers_.end()) {
    if (method != "OPTIONS") net::Error(w, "Method Not Allowed", 405);
    return nullptr;
  }
  const handler::Handler& h = *it->second;
  if (!h.IsRemoteAllowed(r)) {
    net::Error(w, "Not Found", 404);
    internal::ReportLine("zub.IsRemoteAllowed: bloked access from", r.RemoteAddr());
    return nullptr;
  }
  if (h.IsRateLimited()) {
    net::Error(w, "Too Many Requests", 429);
    internal::ReportLine("zub.IsRateLimited: too many requests from", r.RemoteAddr());
    return nullptr;
  }
  return &h;
}

namespace {

// Emits a reply that an action or a global action raised or returned: a 501
// goes through the handler's mock answer.
void answer(const handler::Handler& h, net::ResponseWriter& out, internal::Reply& reply,
            const internal::LocalizerPtr& localizer) {
  reply.WithLocalizer(localizer);
  if (reply.Code == 501) {
    h.TryServeMock(out, reply);
  } else {
    reply.Emit(out);
  }
}

// The failure reply for anything raised in the request; a failure of the
// report itself is written to standard error and answered by nothing more.
internal::Reply recoverFailure(const handler::Handler& h, net::ResponseWriter& out,
                               std::exception_ptr raised) {
  try {
    return h.HandlePanic(out, tov::ErrorOf(raised));
  } catch (const std::exception& e) {
    internal::ReportLine("zub.HandlePanic:", e.what());
  } catch (...) {
    internal::ReportLine("zub.HandlePanic:", "unknown exception");
  }
  return internal::Reply(500).WithHelp(std::string(internal::failureMessage));
}

// Hands the allocator's free pages back to the system when a request with a
// large body is done (declared before the request's arguments, it runs after
// they went back to their pool). The values decoded from such a body are
// freed in the middle of the heaps, where the allocator keeps them resident:
// without this, one large request would raise the resident size for good. A
// chunked body (length -1) may have been large too.
struct TrimAfterLargeBody {
  static constexpr std::int64_t large = 1 << 20;
  std::int64_t bodyLength;
  ~TrimAfterLargeBody() {
    if (bodyLength >= large || bodyLength < 0) ::malloc_trim(0);
  }
};

}  // namespace

void API::serve(const handler::Handler& h, net::ResponseWriter& w, net::Request& r) const {
  TraceHandle trace;
  try {
    trace = ApiOnEnter(r, endPoint_);
  } catch (...) {
    recoverFailure(h, w, std::current_exception());
    return;
  }

  internal::LocalizerPtr localizer = internal::PreferredLocalizer(r);
  w.Header().Set("Content-Language", localizer->Tag());

  Compression compression;
  if (gzWriter_) compression = gzWriter_(w, r);
  net::ResponseWriter& out = compression.writer ? *compression.writer : w;
  // Runs last, after the trace has ended and the arguments went back.
  struct Finish {
    std::function<void()>& finish;
    ~Finish() {
      if (!finish) return;
      try {
        finish();
      } catch (const std::exception& e) {
        internal::ReportLine("zub.API.ServeHTTP:", e.what());
      }
    }
  } finishCompression{compression.finish};

  const TrimAfterLargeBody trim{r.ContentLength()};
  responser chain(out);
  arg::Handle args = arg::Acquire();
  args->WithLocalizer(localizer);

  std::optional<internal::Reply> reply = run(h, out, chain, r, *args, trace.get());
  if (!reply) reply = chain.Record();
  try {
    ApiOnExit(r, *reply);
  } catch (const std::exception& e) {
    internal::ReportLine("zub.ApiOnExit:", e.what());
  } catch (...) {
    internal::ReportLine("zub.ApiOnExit:", "unknown exception");
  }
}

// Global actions, argument collection and the action chain, with the
// recovery of everything they throw. Returns the request's reply, or none
// when an action answered by itself.
std::optional<internal::Reply> API::run(const handler::Handler& h, net::ResponseWriter& out,
                                        net::ResponseWriter& chain, net::Request& r, arg::Args& args,
                                        TraceContext* trace) const {
  const internal::LocalizerPtr localizer = args.Localizer();
  std::vector<arg::Handle> handedOn;  // containers global actions took from the pool
  try {
    arg::Args* current = &args;
    const auto globals = GlobalActions();
    for (const auto& action : *globals) {
      handler::Result result = action(*current, chain, r);
      switch (result.kind()) {
        case handler::Result::Kind::Reply:
          answer(h, out, result.reply(), localizer);
          return std::move(result.reply());
        case handler::Result::Kind::Next:
          current = result.next();
          if (auto owned = result.takeOwned()) handedOn.push_back(std::move(owned));
          continue;
        case handler::Result::Kind::Answered:
          return std::nullopt;
        case handler::Result::Kind::Error: {
          internal::Reply failed = internal::Reply(500).WithHelp(internal::Literal(result.error().Message()));
          failed.Emit(out);
          return failed;
        }
        case handler::Result::Kind::Other:
          throw tov::Errorf("invalid global action reply '%T'", result.other());
      }
    }
    if (auto refusal = parseArgs(out, r, h, *current)) {
      refusal->WithLocalizer(localizer);
      refusal->Emit(out);
      return refusal;
    }
    if (trace) trace->Args = current;
    return h.Exec(*current, chain, r);
  } catch (internal::Reply& raised) {
    try {
      answer(h, out, raised, localizer);
      return std::move(raised);
    } catch (...) {
      return recoverFailure(h, out, std::current_exception());
    }
  } catch (...) {
    return recoverFailure(h, out, std::current_exception());
  }
}

}  // namespace zub::api
