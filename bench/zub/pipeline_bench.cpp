// The cost of the framework's pipeline per request, measured on an in-memory
// writer: time and heap allocations (counted by replacing operator new) for
// the version endpoint, for argument collection with parameters, and for the
// bare handler that writes the same bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/support/memory_writer.h"
#include "bench/zub/endpoints.h"
#include "zub/param/checker.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// The counting operators stay out of line: inlined, the compiler pairs their
// malloc and free with new and delete expressions and refuses the build.

__attribute__((noinline)) void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t n) {
  return operator new(n);
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using benchsupport::MemoryWriter;

template <class Serve>
void measure(benchmark::State& state, const std::string& target, Serve serve) {
  MemoryWriter w;
  net::Request r;
  r.SetTarget(target);
  serve(w, r);  // warm up pools and one-time initialisation
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    w.Reset();
    serve(w, r);
    benchmark::DoNotOptimize(w.Body().data());
  }
  state.counters["allocs/req"] = benchmark::Counter(static_cast<double>(allocations.load() - before) /
                                                    static_cast<double>(state.iterations()));
}

void BM_VersionPipeline(benchmark::State& state) {
  auto ep = zubbench::versionEndpoint("/api/version");
  measure(state, "/api/version", [&](auto& w, auto& r) { ep->ServeHTTP(w, r); });
}
BENCHMARK(BM_VersionPipeline);

void BM_BareHandler(benchmark::State& state) {
  measure(state, "/api/version", [](auto& w, auto& r) { zubbench::bareVersion(w, r); });
}
BENCHMARK(BM_BareHandler);

void BM_ParametersPipeline(benchmark::State& state) {
  using zub::param::Int;
  auto ep = zub::api::New("/api/repos/{repo}/commits")
                ->WithHandlers(zub::handler::GET()
                                   ->WithParams(zub::param::New<std::string>("repo")->IsRequired(),
                                                zub::param::New<std::string>("branch")->IsRequired(),
                                                zub::param::New<Int>("count")->WithDefault(30)->WithCheckers(
                                                    zub::param::ValueBetween<Int>(1, 200)))
                                   ->WithActions([](zub::arg::Args& a, net::ResponseWriter&,
                                                    net::Request&) -> zub::handler::Result {
                                     return zub::Reply(200).WithData(
                                         dyn::Value(zub::arg::Get<std::string>(a, "branch")));
                                   }));
  MemoryWriter w;
  net::Request r;
  r.SetTarget("/api/repos/fw/commits?branch=main&count=50");
  r.SetPathValue("repo", "fw");
  ep->ServeHTTP(w, r);
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    w.Reset();
    ep->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.Body().data());
  }
  state.counters["allocs/req"] = benchmark::Counter(static_cast<double>(allocations.load() - before) /
                                                    static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ParametersPipeline);

// The version endpoint for a client asking for Chinese: the language choice
// (a cached look-up after the first request) against BM_VersionPipeline.
void BM_VersionPipelineChinese(benchmark::State& state) {
  zub::LoadLanguage("zh");
  auto ep = zubbench::versionEndpoint("/api/version");
  measure(state, "/api/version", [&](auto& w, auto& r) {
    if (!r.Header().Has("Accept-Language")) r.Header().Set("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8");
    ep->ServeHTTP(w, r);
  });
}
BENCHMARK(BM_VersionPipelineChinese);

// The API listing (with the version endpoint and a list endpoint registered),
// plain and compressed; "bytes" is the size of the answer's body.
void listing(benchmark::State& state, bool gzip) {
  static const bool registered = [] {
    zub::Register(zubbench::versionEndpoint("/api/version"), *new net::Router);
    zub::Register(
        zub::api::New("/api/builds")
            ->WithHandlers(
                zub::handler::GET()
                    ->WithHelp("编译任务列表")
                    ->WithParams(zub::param::New<zub::param::Int64>("limit")->WithDefault(20)->WithCheckers(
                                     zub::param::ValueBetween<zub::param::Int64>(1, 1000)),
                                 zub::param::New<std::string>("status")->WithHelp("状态筛选"))
                    ->WithActions([](zub::arg::Args&, net::ResponseWriter&, net::Request&) {
                      return zub::handler::Result(zub::Reply(200));
                    })),
        *new net::Router);
    return true;
  }();
  (void)registered;
  auto ep = zub::api::ListAPIs("/api", nullptr);
  std::size_t bytes = 0;
  measure(state, "/api", [&](auto& w, auto& r) {
    if (gzip && !r.Header().Has("Accept-Encoding")) r.Header().Set("Accept-Encoding", "gzip");
    ep->ServeHTTP(w, r);
    bytes = w.Body().size();
  });
  state.counters["bytes"] = static_cast<double>(bytes);
}
void BM_Listing(benchmark::State& state) {
  listing(state, false);
}
void BM_ListingGzip(benchmark::State& state) {
  listing(state, true);
}
BENCHMARK(BM_Listing);
BENCHMARK(BM_ListingGzip);

// The version endpoint with one global action registered (it hands the
// container on): what the pipeline costs per request for the global list.
// Registered last, since global actions stay for the whole process.
void BM_VersionPipelineWithGlobalAction(benchmark::State& state) {
  static const bool added = [] {
    zub::api::AddGlobalAction(
        [](zub::arg::Args& a, net::ResponseWriter&, net::Request&) -> zub::handler::Result { return a; });
    return true;
  }();
  (void)added;
  auto ep = zubbench::versionEndpoint("/api/version");
  measure(state, "/api/version", [&](auto& w, auto& r) { ep->ServeHTTP(w, r); });
}
BENCHMARK(BM_VersionPipelineWithGlobalAction);

}  // namespace

BENCHMARK_MAIN();
