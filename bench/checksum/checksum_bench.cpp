// SHA-256 at artifact collection: the hash over memory (what one core can
// do) and over a file read from the page cache in the collector's pieces,
// reported as bytes per second. Goal: at least 1 GB/s on one core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/checksum/checksum.h"

namespace {

using vornake::checksum::Sha256;

void BM_Sha256Memory(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    Sha256 h;
    h.Update(data);
    benchmark::DoNotOptimize(h.Final());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Memory)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);

// A 256 MiB file, hashed as collection hashes it (read in 1 MiB pieces).
void BM_Sha256File(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("checksum-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  constexpr std::size_t kSize = 256 << 20;
  {
    std::ofstream out(dir / "image.bin", std::ios::binary);
    const std::string block(1 << 20, 'y');
    for (std::size_t n = 0; n < kSize; n += block.size()) out << block;
  }
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  for (auto _ : state) benchmark::DoNotOptimize(vornake::checksum::FileSha256(dirFd, "image.bin"));
  ::close(dirFd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
