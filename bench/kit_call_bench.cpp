// The kit's per-call overhead: one operation the devserver answers at once (stat of a folder
// marker), called through ZemboConnection, and the same call made through the C interface directly
// (clone, export, poll with a continuation that signals a condition variable, complete, free), and
// the two interleaved.
// Both run against one devserver process over loopback QUIC; compare the two rates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "ffi/zembo_ffi.h"
#include "kit/zembo_kit.h"
#include "kit/testing/devserver_process.h"

namespace {

using namespace zembo_kit;

testing::DevServerProcess& server() {
  // Destroyed at exit (after the connection, which is made later), which stops the server.
  static testing::DevServerProcess s(ZEMBO_DEVSERVER_EXE, ZEMBO_MAKE_TEST_CA,
                                     {{"bench", "bench@example.ch", "pw", false}});
  return s;
}

std::shared_ptr<ZemboConnection> connection() {
  static auto c = [] {
    auto conn = syncWait(ZemboConnection::login(server().server(), "bench@example.ch", "pw"));
    syncWait(conn->createFolder("bench/f"));
    return conn;
  }();
  return c;
}

void BM_StatThroughKit(benchmark::State& state) {
  auto c = connection();
  for (auto _ : state) benchmark::DoNotOptimize(syncWait(c->stat("bench/f/")));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatThroughKit)->UseRealTime();

struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  int8_t code = -1;
};

void continuation(uint64_t data, int8_t code) {
  auto* s = reinterpret_cast<Signal*>(data);
  std::lock_guard<std::mutex> l(s->mu);
  s->code = code;
  s->cv.notify_one();
}

// One stat through the C interface, as a caller of it without the kit would make it.
void statThroughC(uint64_t handle, const std::string& key) {
    CoreCallStatus st{0, {0, 0, nullptr}};
    uint64_t h = zembo_ffi_fn_clone_zemboconnection(handle, &st);
    CoreBuffer k = ffi_zembo_ffi_buffer_from_bytes(
        BorrowedBytes{int32_t(key.size()), reinterpret_cast<const uint8_t*>(key.data())}, &st);
    uint64_t f = zembo_ffi_fn_method_zemboconnection_stat(h, k);
    Signal s;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(s.mu);
        s.code = -1;
      }
      ffi_zembo_ffi_future_poll_buffer(f, continuation, reinterpret_cast<uint64_t>(&s));
      std::unique_lock<std::mutex> l(s.mu);
      s.cv.wait(l, [&] { return s.code >= 0; });
      if (s.code == 0) break;
    }
    CoreBuffer out = ffi_zembo_ffi_future_complete_buffer(f, &st);
    ffi_zembo_ffi_future_free_buffer(f);
    ffi_zembo_ffi_buffer_free(out, &st);
}

void BM_StatThroughCInterface(benchmark::State& state) {
  auto c = connection();
  uint64_t handle = c->cloneHandle();  // kept for the benchmark's length; each call takes a clone
  const std::string key = "bench/f/";
  for (auto _ : state) statThroughC(handle, key);
  zembo_ffi_fn_free_zemboconnection(handle, nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatThroughCInterface)->UseRealTime();

// The two side by side: each iteration makes 20 calls one way, then 20 the other, so that a change in
// the machine's load between the two separate benchmarks above cannot pass for the kit's overhead.
// Counters: each way's calls per second and kit_vs_c, the kit's rate over the C interface's; and
// kit_vs_c_median, the median over the iterations of the same ratio within each pair of blocks: a
// burst of other work on a shared machine lands in one block of one pair, where it moves the sums'
// ratio but not the median of the pairs'.
void BM_KitVersusCInterface(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto c = connection();
  uint64_t handle = c->cloneHandle();
  const std::string key = "bench/f/";
  Clock::duration kit{}, direct{};
  std::vector<double> pairs;
  int64_t calls = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(syncWait(c->stat(key)));
    auto t1 = Clock::now();
    for (int i = 0; i < 20; ++i) statThroughC(handle, key);
    auto t2 = Clock::now();
    direct += t2 - t1;
    kit += t1 - t0;
    pairs.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
    calls += 20;
  }
  zembo_ffi_fn_free_zemboconnection(handle, nullptr);
  const double kit_s = std::chrono::duration<double>(kit).count();
  const double direct_s = std::chrono::duration<double>(direct).count();
  state.counters["kit_per_s"] = double(calls) / kit_s;
  state.counters["c_per_s"] = double(calls) / direct_s;
  state.counters["kit_vs_c"] = direct_s / kit_s;
  if (!pairs.empty()) {
    std::nth_element(pairs.begin(), pairs.begin() + pairs.size() / 2, pairs.end());
    state.counters["kit_vs_c_median"] = pairs[pairs.size() / 2];
  }
}
BENCHMARK(BM_KitVersusCInterface)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
