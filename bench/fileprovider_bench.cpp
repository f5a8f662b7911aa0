// The file-provider extension at the sizes a large account brings.
//
//   BM_FirstEnumerationOfALargeFolder  one enumeration of a folder of 10,000 files that the identifier
//                                      map has never seen: every item gets a new identifier, and all
//                                      of them reach fp-ids.json before the items are handed on.
//                                      The connection answers from memory, so the figure is the
//                                      extension's own cost. Target: at most 0.3 s.
//   BM_WorkingSetAgainstListAndStat    a working-set enumeration of 10,000 keys against a devserver
//                                      over loopback QUIC (listing, 10,000 stats, items, anchor,
//                                      snapshot, identifiers), beside the same listing and 10,000
//                                      stats through the kit directly, in turns. Target: the
//                                      extension's time at most 1.2 times the kit's ("ratio").
//
//   build/bench/fileprovider_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "fileprovider/provider_enumerator.h"
#include "kit/testing/devserver_process.h"
#include "kit/zembo_kit.h"

namespace {

using namespace zembo_fileprovider;
using zembo_kit::Task;

constexpr int kKeys = 10000;

std::filesystem::path scratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zembo-fp-bench.XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Waits for the end of one enumeration.
struct Waiter final : zembo_fp::EnumerationObserver {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  size_t items = 0;
  std::string error;
  void didEnumerateItems(zembo_fp::ItemList list) override { items += list.size(); }
  void finishEnumeratingUpToPage(std::optional<zembo_fp::Page>) override { finish(); }
  void finishEnumeratingWithError(zembo_fp::Error e) override {
    error = e.printedDescription();
    finish();
  }
  void finish() {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done; });
  }
};

size_t enumerate(const std::shared_ptr<const ProviderContext>& ctx, ItemID container, ConnectFunction connect,
                 benchmark::State& state) {
  auto enumerator = std::make_shared<ProviderEnumerator>(ctx, std::move(container), std::move(connect));
  auto waiter = std::make_shared<Waiter>();
  enumerator->enumerateItems(waiter, {});
  waiter->wait();
  if (!waiter->error.empty()) state.SkipWithError(waiter->error.c_str());
  return waiter->items;
}

// A folder of files, answered from memory.
class MemoryConnection final : public zembo_kit::ZemboConnectionProtocol {
 public:
  explicit MemoryConnection(std::vector<std::string> keys) : keys_(std::move(keys)) {}
#define UNUSED_OP(ret, name, ...) \
  ret name(__VA_ARGS__) override { throw zembo_kit::ZemboError::Other("not used"); }
  UNUSED_OP(Task<std::string>, adminCreateUser, std::string, std::string, std::string, bool)
  UNUSED_OP(Task<void>, adminDeleteUser, std::string)
  UNUSED_OP(Task<std::string>, adminListUsers)
  UNUSED_OP(Task<std::string>, adminRegenerate, std::string)
  UNUSED_OP(Task<std::string>, adminSetAdmin, std::string, bool)
  UNUSED_OP(Task<std::string>, adminSetCredentials, std::string, std::string, std::string)
  UNUSED_OP(Task<std::string>, bindBucket, std::string, std::string)
  UNUSED_OP(Task<void>, createFolder, std::string)
  UNUSED_OP(Task<void>, deleteKey, std::string)
  UNUSED_OP(Task<uint64_t>, getFile, std::string, std::string, std::shared_ptr<zembo_kit::TransferProgress>)
  UNUSED_OP(Task<std::string>, listBindings)
  UNUSED_OP(Task<zembo_kit::ShareLink>, makeLink, std::string, uint64_t)
  UNUSED_OP(Task<zembo_kit::PutSummary>, putFile, std::string, std::string, std::shared_ptr<zembo_kit::TransferProgress>)
  UNUSED_OP(Task<void>, rename, std::string, std::string)
  UNUSED_OP(Task<std::string>, selfRpc, std::string, std::string)
  UNUSED_OP(Task<void>, setPassword, std::string)
  UNUSED_OP(Task<void>, setRecoveryPhoto, std::string)
  UNUSED_OP(Task<void>, unbindBucket, std::string)
#undef UNUSED_OP
  std::optional<std::string> grantedToken() override { return std::nullopt; }
  std::optional<std::string> homeBucket() override { return "bench"; }
  std::optional<std::string> identity() override { return std::nullopt; }
  bool isAdmin() override { return false; }
  bool isClosed() override { return false; }
  Task<std::vector<std::string>> list(std::string) override { co_return keys_; }
  Task<zembo_kit::ObjectStat> stat(std::string key) override { co_return zembo_kit::ObjectStat{key.size(), 1700000000, "durable"}; }

 private:
  std::vector<std::string> keys_;
};

void BM_FirstEnumerationOfALargeFolder(benchmark::State& state) {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back("bench/Photos/IMG_" + std::to_string(i) + ".jpg");
  auto conn = std::make_shared<MemoryConnection>(keys);
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = scratchDir();
    auto ctx = ProviderContext::over(dir);
    ctx->home->setPath("bench");
    state.ResumeTiming();
    const size_t n = enumerate(ctx, ItemID::folder("bench/Photos"),
                               [conn]() -> Task<Connection> { co_return conn; }, state);
    state.PauseTiming();
    if (n != keys.size()) state.SkipWithError("wrong item count");
    if (zembo_kit::ItemMap(dir).size() != keys.size() + 1) state.SkipWithError("identifiers missing from the file");
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstEnumerationOfALargeFolder)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Against a devserver -------------------------------------------------------------------------

struct Account {
  std::unique_ptr<zembo_kit::testing::DevServerProcess> server;
  std::shared_ptr<zembo_kit::ZemboConnection> conn;
};

Account& account() {
  static Account a = [] {
    Account acc;
    acc.server = std::make_unique<zembo_kit::testing::DevServerProcess>(
        ZEMBO_DEVSERVER_EXE, ZEMBO_MAKE_TEST_CA, std::vector<zembo_kit::testing::TestAccount>{{"bench", "bench@example.ch", "pw", false}});
    acc.conn = zembo_kit::syncWait(zembo_kit::ZemboConnection::login(acc.server->server(), "bench@example.ch", "pw"));
    // 10,000 keys: files in 100 folders, some with markers, uploaded a few at a time.
    const auto local = scratchDir() / "one";
    std::ofstream(local) << "x";
    struct NoProgress final : zembo_kit::TransferProgress {
      void onProgress(uint64_t, uint64_t) override {}
    };
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, failed = 0;
    for (int i = 0; i < kKeys; ++i) {
      const bool marker = i % 100 == 0;
      const std::string folder = "bench/d" + std::to_string(i / 100);
      std::unique_lock l(mu);
      cv.wait(l, [&] { return running < 16; });
      ++running;
      l.unlock();
      auto done = [&](std::exception_ptr e, void*) {
        std::lock_guard g(mu);
        --running;
        if (e) ++failed;
        cv.notify_all();
      };
      if (marker) zembo_kit::startDetached(acc.conn->createFolder(folder), done);
      else zembo_kit::startDetached(acc.conn->putFile(local.string(), folder + "/f" + std::to_string(i), std::make_shared<NoProgress>()), done);
    }
    std::unique_lock l(mu);
    cv.wait(l, [&] { return running == 0; });
    if (failed) throw std::runtime_error("seeding the devserver failed");
    std::filesystem::remove_all(local.parent_path());
    return acc;
  }();
  return a;
}

Task<size_t> listAndStat(std::shared_ptr<zembo_kit::ZemboConnection> conn) {
  std::vector<std::string> keys = co_await conn->list("");
  for (auto& key : keys) benchmark::DoNotOptimize(co_await conn->stat(key));
  co_return keys.size();
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Each iteration runs both, in turns (the baseline first in even iterations, second in odd ones), so
// that a machine whose load drifts during the run weighs on both alike. The figure is the pair's
// time; the counters give each side's mean and their ratio.
void BM_WorkingSetAgainstListAndStat(benchmark::State& state) {
  auto conn = account().conn;
  double kit = 0, extension = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = scratchDir();
    auto ctx = ProviderContext::over(dir);
    ctx->home->setPath("bench");
    state.ResumeTiming();
    for (int side = 0; side < 2; ++side) {
      auto start = std::chrono::steady_clock::now();
      if ((side + round) % 2 == 0) {
        if (zembo_kit::syncWait(listAndStat(conn)) != static_cast<size_t>(kKeys)) state.SkipWithError("wrong key count");
        kit += seconds(start);
      } else {
        const size_t n = enumerate(ctx, ItemID::workingSet(), [conn]() -> Task<Connection> { co_return conn; }, state);
        if (n != static_cast<size_t>(kKeys)) state.SkipWithError("wrong item count");
        extension += seconds(start);
      }
    }
    ++round;
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["kit_ms"] = kit / n * 1000;
  state.counters["extension_ms"] = extension / n * 1000;
  state.counters["ratio"] = extension / kit;
}
BENCHMARK(BM_WorkingSetAgainstListAndStat)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
