// ItemMap.identifier for N new paths. Made one at a time, each rewrites the whole of fp-ids.json
// (atomically), so the total work grows with N squared; made as one batch (what an enumeration of a
// large folder does) they are written once, by the batch's flush. Target: 10,000 new paths as one
// batch in at most 0.3 s.
//
//   build/bench/item_map_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "kit/item_map.h"

namespace {

std::filesystem::path scratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zembo-item-map-bench.XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

void BM_IdentifierForNewPaths(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path dir = scratchDir();
    {
      state.ResumeTiming();
      zembo_kit::ItemMap map(dir);
      for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(map.identifier("Photos/2026/IMG_" + std::to_string(i) + ".jpg", false));
      state.PauseTiming();
      state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(dir / "fp-ids.json"));
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["per_new_path_us"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetComplexityN(n);
}

void BM_NewPathsAsOneBatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path dir = scratchDir();
    {
      state.ResumeTiming();
      zembo_kit::ItemMap map(dir);
      for (int i = 0; i < n; ++i)
        benchmark::DoNotOptimize(map.identifier("Photos/2026/IMG_" + std::to_string(i) + ".jpg", false,
                                                zembo_kit::ItemMap::Persist::later));
      map.flush();
      state.PauseTiming();
      state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(dir / "fp-ids.json"));
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["per_new_path_us"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Looking up paths that are already mapped never writes: the baseline for a map that is warm.
void BM_IdentifierForKnownPaths(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::filesystem::path dir = scratchDir();
  {
    zembo_kit::ItemMap map(dir);
    for (int i = 0; i < n; ++i) map.adopt(zembo_kit::ItemMap::newIdentifier(), "p/" + std::to_string(i), false);
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(map.identifier("p/" + std::to_string(i++ % n), false));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_IdentifierForNewPaths)
    ->Arg(1000)->Arg(2500)->Arg(5000)->Arg(10000)
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNSquared);
BENCHMARK(BM_NewPathsAsOneBatch)->Arg(10000)->Arg(100000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentifierForKnownPaths)->Arg(10000);

BENCHMARK_MAIN();
