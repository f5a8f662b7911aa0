// hash_chunk against libcrypto's SHA256() on the same 4 MiB buffers in the same run, and
// manifest_from_reader over a cached 1 GiB file against a plain read-and-hash loop over it, and the
// upload's manifest_from_parallel_reader against manifest_from_reader on the same file.
// Prints the throughput ratios at the end (target for hashing: at least 0.95).
//
// The 1 GiB file is created once at $ZEMBO_BENCH_FILE (default /tmp/zembo-bench-1GiB.bin) and read
// once before measuring, so that it is served from the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/chunk.h"
#include "core/reader.h"

namespace {

using zembo_core::CHUNK_SIZE;

constexpr uint64_t FILE_SIZE = uint64_t{1} << 30;

std::vector<uint8_t> pseudo_random(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&v[i], &x, 8);
  }
  return v;
}

// Four distinct chunks, hashed in turn, so neither side profits from a buffer that stays in L1/L2.
const std::vector<std::vector<uint8_t>>& buffers() {
  static const auto bufs = [] {
    std::vector<std::vector<uint8_t>> b;
    for (uint64_t s = 1; s <= 4; ++s) b.push_back(pseudo_random(CHUNK_SIZE, s * 0x9E3779B97F4A7C15ull));
    return b;
  }();
  return bufs;
}

void BM_HashChunk(benchmark::State& state) {
  const auto& bufs = buffers();
  size_t i = 0;
  for (auto _ : state) {
    auto h = zembo_core::hash_chunk(bufs[i++ % bufs.size()]);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CHUNK_SIZE));
}

void BM_LibcryptoSha256(benchmark::State& state) {
  const auto& bufs = buffers();
  size_t i = 0;
  unsigned char out[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    const auto& b = bufs[i++ % bufs.size()];
    SHA256(b.data(), b.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CHUNK_SIZE));
}

std::string bench_file() {
  const char* p = std::getenv("ZEMBO_BENCH_FILE");
  std::string path = p ? p : "/tmp/zembo-bench-1GiB.bin";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != FILE_SIZE) {
    std::string tmp = path + ".part";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    for (uint64_t off = 0; off < FILE_SIZE; off += CHUNK_SIZE) {
      auto chunk = pseudo_random(CHUNK_SIZE, off + 1);
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) std::abort();
  }
  // One pass to bring it into the page cache.
  int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<uint8_t> sink(CHUNK_SIZE);
  while (::read(fd, sink.data(), sink.size()) > 0) {
  }
  ::close(fd);
  return path;
}

const std::string& cached_file() {
  static const std::string path = bench_file();
  return path;
}

void BM_ManifestFromReader1GiB(benchmark::State& state) {
  const std::string& path = cached_file();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    zembo_core::FdReader r(fd);
    auto m = zembo_core::manifest_from_reader("bench/file", 0, r);
    ::close(fd);
    if (!m.ok() || m->size != FILE_SIZE) state.SkipWithError("manifest_from_reader failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_SIZE));
}

// The upload's form: read on this thread, full chunks hashed on default_hash_workers() threads.
void BM_ManifestFromParallelReader1GiB(benchmark::State& state) {
  const std::string& path = cached_file();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    zembo_core::FdReader r(fd);
    auto m = zembo_core::manifest_from_parallel_reader("bench/file", 0, r);
    ::close(fd);
    if (!m.ok() || m->size != FILE_SIZE) state.SkipWithError("manifest_from_parallel_reader failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_SIZE));
  state.counters["workers"] = zembo_core::default_hash_workers();
}

// The same work without the manifest layer: read 4 MiB at a time and hash with libcrypto directly.
void BM_ReadAndSha256_1GiB(benchmark::State& state) {
  const std::string& path = cached_file();
  std::vector<uint8_t> buf(CHUNK_SIZE);
  unsigned char out[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    uint64_t total = 0;
    while (true) {
      size_t n = 0;
      ssize_t got;
      while (n < buf.size() && (got = ::read(fd, buf.data() + n, buf.size() - n)) > 0) n += got;
      if (n == 0) break;
      SHA256(buf.data(), n, out);
      total += n;
    }
    ::close(fd);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_SIZE));
}

BENCHMARK(BM_HashChunk)->Repetitions(9)->ReportAggregatesOnly(true)->MinTime(0.3);
BENCHMARK(BM_LibcryptoSha256)->Repetitions(9)->ReportAggregatesOnly(true)->MinTime(0.3);
BENCHMARK(BM_ManifestFromReader1GiB)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestFromParallelReader1GiB)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndSha256_1GiB)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// Shows the usual table and keeps the median throughput of each benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        auto it = r.counters.find("bytes_per_second");
        if (it != r.counters.end()) median_bps[r.run_name.function_name] = it->second.value;
      }
    }
  }
  std::map<std::string, double> median_bps;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the compared benchmarks run interleaved in random order, so that a drift of the
  // machine's load or clock during the run does not favour one side of a ratio.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  argc = n;
  argv = args.data();
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& m = reporter.median_bps;
  auto ratio = [&](const char* a, const char* b) {
    if (!m.count(a) || !m.count(b)) return;
    std::printf("%-34s %9.1f MB/s   %-26s %9.1f MB/s   ratio %.3f\n", a, m[a] / 1e6, b, m[b] / 1e6, m[a] / m[b]);
  };
  std::printf("\nmedian throughput (1 MB = 10^6 bytes):\n");
  ratio("BM_HashChunk", "BM_LibcryptoSha256");
  ratio("BM_ManifestFromReader1GiB", "BM_ReadAndSha256_1GiB");
  ratio("BM_ManifestFromParallelReader1GiB", "BM_ManifestFromReader1GiB");
  return 0;
}
