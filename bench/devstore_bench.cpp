// The devserver backend's own costs, so that transfer benchmarks over QUIC can tell the network's share
// from the store's. The data directory is a fresh one under $TMPDIR (default /tmp) per benchmark.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devserver/session.h"
#include "devserver/test_support.h"

namespace {

using namespace zembo_devserver;
namespace p = zembo_proto;
using zembo_core::CHUNK_SIZE;

std::vector<uint8_t> pseudo_random(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed | 1;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&v[i], &x, 8);
  }
  return v;
}

struct Backend {
  ScratchDir dir;
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<Storage> storage;
  std::unique_ptr<Session> session;

  explicit Backend(bool sync, size_t page_size = 1000) {
    accounts = std::move(Accounts::open(dir.path(), AccountsOptions{.kdf_iterations = 1000})).value();
    storage = std::move(Storage::open(dir.path(), StorageOptions{.sync = sync, .list_page_size = page_size})).value();
    if (!accounts->create_user("bench", "bench@example.org", "bench password", false).ok()) std::abort();
    session = std::make_unique<Session>(*storage, *accounts, *accounts->lookup("bench"));
  }
};

// SHA-256 of 4 MiB: the verification every chunk upload pays, as the ceiling for the next one.
void BM_Sha256Chunk(benchmark::State& state) {
  auto data = pseudo_random(CHUNK_SIZE, 1);
  uint8_t digest[32];
  for (auto _ : state) {
    SHA256(data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CHUNK_SIZE));
}
BENCHMARK(BM_Sha256Chunk)->UseRealTime();

// A fresh 4 MiB chunk per iteration: announce, verify, write (fsync when arg 1), commit.
void BM_UploadChunk(benchmark::State& state) {
  Backend b(state.range(0) != 0);
  auto data = pseudo_random(CHUNK_SIZE, 2);
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++n;
    std::memcpy(data.data(), &n, sizeof n);
    zembo_core::Manifest m;
    m.key = "bench/f" + std::to_string(n);
    m.size = CHUNK_SIZE;
    m.chunks = {{zembo_core::hash_chunk(data), 0, CHUNK_SIZE}};
    (void)b.session->handle(p::PutManifest{m});
    state.ResumeTiming();
    if (!std::holds_alternative<p::ChunkAck>(b.session->put_chunk(m.chunks[0].hash, data))) std::abort();
    if (!std::holds_alternative<p::Ack>(b.session->handle(p::CommitManifest{m.key, zembo_core::DurabilityClass::Cached}))) {
      std::abort();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CHUNK_SIZE));
}
BENCHMARK(BM_UploadChunk)->Arg(0)->Arg(1)->ArgName("sync")->UseRealTime();

// Serving a stored 4 MiB chunk (header + data in one buffer), from the page cache.
void BM_GetChunk(benchmark::State& state) {
  Backend b(false);
  std::vector<zembo_core::ChunkHash> hashes;
  for (uint64_t i = 0; i < 16; ++i) {
    auto data = pseudo_random(CHUNK_SIZE, 100 + i);
    zembo_core::Manifest m;
    m.key = "bench/g" + std::to_string(i);
    m.size = CHUNK_SIZE;
    m.chunks = {{zembo_core::hash_chunk(data), 0, CHUNK_SIZE}};
    (void)b.session->handle(p::PutManifest{m});
    (void)b.session->put_chunk(m.chunks[0].hash, data);
    (void)b.session->handle(p::CommitManifest{m.key, zembo_core::DurabilityClass::Cached});
    hashes.push_back(m.chunks[0].hash);
  }
  size_t i = 0;
  for (auto _ : state) {
    auto r = b.session->get_chunk(hashes[i++ % hashes.size()]);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CHUNK_SIZE));
}
BENCHMARK(BM_GetChunk)->UseRealTime();

// One Stat request, and a whole listing of 10,000 keys in pages of 1,000, among 10,000 stored keys.
void BM_StatAndList(benchmark::State& state) {
  Backend b(false);
  for (int i = 0; i < 10000; ++i) {
    zembo_core::Manifest m;
    m.key = "bench/dir" + std::to_string(i % 100) + "/file" + std::to_string(i);
    (void)b.session->handle(p::PutManifest{m});
    (void)b.session->handle(p::CommitManifest{m.key, zembo_core::DurabilityClass::Cached});
  }
  bool list = state.range(0) != 0;
  for (auto _ : state) {
    if (list) {
      std::optional<std::string> cursor;
      size_t keys = 0;
      do {
        auto ok = std::get<p::ListOk>(b.session->handle(p::List{"bench/", cursor}));
        keys += ok.keys.size();
        cursor = ok.cursor;
      } while (cursor);
      if (keys != 10000) std::abort();
    } else {
      benchmark::DoNotOptimize(b.session->handle(p::Stat{"bench/dir7/file5007"}));
    }
  }
}
BENCHMARK(BM_StatAndList)->Arg(0)->Arg(1)->ArgName("list")->UseRealTime();

// A store of `n` chunks of 1 KiB (fsync off), named by objects of 1,000 chunks each when `referenced`,
// by none otherwise: what start-up and a reclamation pass go through.
struct ChunkStore {
  ScratchDir dir;
  std::unique_ptr<Storage> storage;

  ChunkStore(size_t n, bool referenced) {
    storage = std::move(Storage::open(dir.path(), StorageOptions{.sync = false})).value();
    zembo_core::Manifest m;
    for (size_t i = 0; i < n; ++i) {
      auto data = pseudo_random(1024, 2 * i + 7);  // odd seeds: each its own bytes
      auto h = zembo_core::hash_chunk(data);
      if (!storage->put_chunk(h, data).ok()) std::abort();
      m.chunks.push_back({h, m.size, data.size()});
      m.size += data.size();
      if (m.chunks.size() == 1000 || i + 1 == n) {
        m.key = "bench/f" + std::to_string(i);
        if (referenced) {
          ChunkSet proven;  // every chunk of m was just put
          for (const auto& c : m.chunks) proven.insert(c.hash);
          if (!storage->commit(m, proven).ok()) std::abort();
        }
        m = {};
      }
    }
  }
  void reopen() {
    storage.reset();
    storage = std::move(Storage::open(dir.path(), StorageOptions{.sync = false})).value();
  }
};

// Opening a store of n chunks that objects name: the scan of the chunk folders and the journal.
void BM_OpenStore(benchmark::State& state) {
  ChunkStore store(static_cast<size_t>(state.range(0)), true);
  store.storage.reset();
  for (auto _ : state) {
    auto opened = Storage::open(store.dir.path(), StorageOptions{.sync = false});
    if (!opened.ok()) std::abort();
    benchmark::DoNotOptimize(opened);
  }
  state.counters["chunks"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_OpenStore)->Arg(100000)->ArgName("chunks")->Unit(benchmark::kMillisecond)->UseRealTime();

// The pass that start-up (on the store's own thread) and every later interval run over that store,
// which finds nothing to take.
void BM_ReclaimNothingToTake(benchmark::State& state) {
  ChunkStore store(static_cast<size_t>(state.range(0)), true);
  store.reopen();
  for (auto _ : state) {
    if (store.storage->reclaim().chunks != 0) std::abort();
  }
}
BENCHMARK(BM_ReclaimNothingToTake)->Arg(100000)->ArgName("chunks")->Unit(benchmark::kMillisecond)->UseRealTime();

// A pass that removes n chunks that no object names (each iteration over a store made anew, untimed).
void BM_ReclaimAll(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<ChunkStore>(n, false);
    store->reopen();
    state.ResumeTiming();
    if (store->storage->reclaim().chunks != n) std::abort();
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReclaimAll)->Arg(100000)->ArgName("chunks")->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
