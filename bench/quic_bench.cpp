// Connection setup on loopback within one process (so library start-up is paid once): how many
// handshakes per second the runtime completes, one after another; and the transport's throughput:
// parallel chunk uploads and chunk downloads one after another.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ffi/connection.h"
#include "proto/quic/endpoint.h"
#include "proto/quic/runtime.h"
#include "proto/testing/quic_peer.h"

namespace {

using zembo_proto::block_on;
using zembo_proto::testing::PeerAction;
using zembo_proto::testing::QuicTestPeer;

QuicTestPeer& peer() {
  if (!std::getenv("ZEMBO_SOURCE_DIR")) setenv("ZEMBO_SOURCE_DIR", ZEMBO_SOURCE_DIR_DEFAULT, 1);
  static QuicTestPeer* p = new QuicTestPeer([](const zembo_proto::Message& m) {
    if (std::holds_alternative<zembo_proto::Hello>(m)) {
      return std::vector<PeerAction>{PeerAction::send(zembo_proto::HelloAck{0, {"identity=bench"}, 16})};
    }
    return std::vector<PeerAction>{};
  });
  return *p;
}

// QUIC and TLS handshakes (with certificate verification) to the first byte of application data.
void BM_QuicHandshake(benchmark::State& state) {
  sockaddr_storage a{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4->sin_port = htons(peer().port());
  for (auto _ : state) {
    auto ep = zembo_proto::quic::ClientEndpoint::create();
    if (!ep.ok()) {
      state.SkipWithError(ep.error().to_string().c_str());
      break;
    }
    auto c = block_on(ep.value()->connect(a, "127.0.0.1"));
    if (!c.ok()) {
      state.SkipWithError(c.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QuicHandshake)->UseRealTime()->Unit(benchmark::kMillisecond);

// The connection object's whole open: resolution of an IP text, a new endpoint, the handshakes,
// the control stream and the Hello/HelloAck exchange.
void BM_OpenConnection(benchmark::State& state) {
  std::string server = peer().server();
  for (auto _ : state) {
    auto c = block_on(zembo_ffi::ZemboConnection::connect(server, "token"));
    if (!c.ok()) {
      state.SkipWithError(c.error().to_string().c_str());
      break;
    }
  }
  state.counters["opens/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenConnection)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr size_t kChunk = 4 << 20;
constexpr size_t kChunkHeader = 41;  // what a chunk download's answer starts with

// A server that reads each stream to its end and answers with one byte; a stream that starts with
// 'D' and a 4-byte length instead asks for a 41-byte header and that many bytes, then the end.
struct Sink {
  std::unique_ptr<zembo_proto::quic::ServerEndpoint> ep;
  Sink(const std::string& cert, const std::string& key) {
    zembo_proto::quic::ServerOptions o;
    o.cert_file = cert;
    o.key_file = key;
    auto r = zembo_proto::quic::ServerEndpoint::bind(o, [](std::unique_ptr<zembo_proto::quic::Connection> c) {
      zembo_proto::quic::Runtime::get().spawn(serve(std::move(c)));
    });
    ep = std::move(r).value();
  }
  static zembo_proto::Task<void> drain(zembo_proto::BiStream s) {
    uint8_t first = 0;
    if (!(co_await s.recv->read_exact({&first, 1})).ok()) co_return;
    if (first == 'D') {
      uint8_t len[4];
      if (!(co_await s.recv->read_exact(len)).ok()) co_return;
      uint32_t n = uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24;
      // As a chunk server answers: the header, then the chunk's bytes handed over whole.
      std::vector<uint8_t> header(kChunkHeader, 0x11), data(n, 0x5a);
      if (!(co_await s.send->write_all(header)).ok()) co_return;
      if (!(co_await s.send->write_owned(std::move(data))).ok()) co_return;
      (void)co_await s.send->finish();
      co_return;
    }
    std::vector<uint8_t> buf(kChunk);  // a whole chunk per read, as a chunk receiver reads
    for (;;) {
      auto r = co_await s.recv->read_exact(buf);
      if (!r.ok()) break;
    }
    uint8_t one = 1;
    (void)co_await s.send->write_all({&one, 1});
    (void)co_await s.send->finish();
  }
  static zembo_proto::Task<void> serve(std::unique_ptr<zembo_proto::quic::Connection> c) {
    std::shared_ptr<zembo_proto::quic::Connection> conn(std::move(c));
    while (auto s = co_await conn->accept_bi()) zembo_proto::quic::Runtime::get().spawn(drain(std::move(*s)));
  }
};

uint16_t g_sink_port = 0;  // a sink in a separate process, started by main

// A connection to the sink of another process (separate = true) or of this one.
zembo_core::Result<std::unique_ptr<zembo_proto::quic::Connection>, std::string> connect_sink(bool separate) {
  uint16_t port = g_sink_port;
  if (!separate) {
    static Sink local(peer().pki().cert_file(), peer().pki().key_file());
    port = local.ep->port();
  } else {
    peer().pki().trust();
  }
  sockaddr_storage a{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4->sin_port = htons(port);
  auto ep = zembo_proto::quic::ClientEndpoint::create();
  if (!ep.ok()) return zembo_core::Err{ep.error().to_string()};
  return block_on(ep.value()->connect(a, "127.0.0.1"));
}

// The chunk's buffer is handed to the stream, as the upload pipeline hands over what it read.
zembo_proto::Task<void> upload_one(zembo_proto::quic::Connection& c, std::vector<uint8_t> chunk,
                                   std::shared_ptr<zembo_proto::Pending<bool>> done) {
  auto s = co_await c.open_bi();
  bool ok = s.ok() && (co_await s->send->write_owned(std::move(chunk))).ok() && (co_await s->send->finish()).ok();
  uint8_t ack = 0;
  ok = ok && (co_await s->recv->read_exact({&ack, 1})).ok();
  done->set(ok);
}

// 64 chunks of 4 MiB over one connection, `range(0)` streams at a time, to a sink server in a
// process of its own (range(1) = 1) or sharing this process's runtime thread (range(1) = 0).
void BM_UploadChunks(benchmark::State& state) {
  auto conn = connect_sink(state.range(1) != 0);
  if (!conn.ok()) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  const int total = 64;
  const int parallel = int(state.range(0));
  for (auto _ : state) {
    int started = 0, finished = 0;
    std::vector<std::shared_ptr<zembo_proto::Pending<bool>>> running;
    while (finished < total) {
      while (started < total && int(running.size()) < parallel) {
        auto p = std::make_shared<zembo_proto::Pending<bool>>();
        // Filled here, off the runtime thread, as the pipeline's readers fill their buffers.
        zembo_proto::quic::Runtime::get().spawn(upload_one(*conn.value(), chunk, p));
        running.push_back(p);
        ++started;
      }
      auto first = running.front();
      running.erase(running.begin());
      bool ok = block_on([](std::shared_ptr<zembo_proto::Pending<bool>> p) -> zembo_proto::Task<bool> {
        co_return co_await zembo_proto::wait_value(p);
      }(first));
      if (!ok) {
        state.SkipWithError("upload failed");
        return;
      }
      ++finished;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * total * int64_t(chunk.size()));
}
BENCHMARK(BM_UploadChunks)->Args({1, 1})->Args({16, 1})->Args({16, 0})->UseRealTime()->Unit(benchmark::kMillisecond);

zembo_proto::Task<bool> download_one(zembo_proto::quic::Connection& c, std::vector<uint8_t>& header,
                                     std::vector<uint8_t>& data) {
  auto s = co_await c.open_bi();
  if (!s.ok()) co_return false;
  uint32_t n = uint32_t(data.size());
  uint8_t req[5] = {'D', uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  if (!(co_await s->send->write_all(req)).ok() || !(co_await s->send->finish()).ok()) co_return false;
  if (!(co_await s->recv->read_exact(header)).ok() || !(co_await s->recv->read_exact(data)).ok()) co_return false;
  uint8_t past = 0;
  auto end = co_await s->recv->read_exact({&past, 1});
  co_return !end.ok() && end.error().kind == zembo_proto::StreamError::Kind::FinishedEarly;
}

// 64 chunks of 4 MiB strictly one after another, each on a stream of its own (request, 41-byte
// header, data, end), as a file download fetches them; from a server in a process of its own
// (range(0) = 1) or sharing this process's runtime thread (range(0) = 0).
void BM_DownloadChunks(benchmark::State& state) {
  auto conn = connect_sink(state.range(0) != 0);
  if (!conn.ok()) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  const int total = 64;
  std::vector<uint8_t> header(kChunkHeader), data(kChunk);
  for (auto _ : state) {
    for (int i = 0; i < total; ++i) {
      // Polled on the runtime thread, as the client's download task is.
      auto p = std::make_shared<zembo_proto::Pending<bool>>();
      zembo_proto::quic::Runtime::get().spawn(
          [](zembo_proto::quic::Connection& c, std::vector<uint8_t>& h, std::vector<uint8_t>& d,
             std::shared_ptr<zembo_proto::Pending<bool>> p) -> zembo_proto::Task<void> {
            p->set(co_await download_one(c, h, d));
          }(*conn.value(), header, data, p));
      bool ok = block_on([](std::shared_ptr<zembo_proto::Pending<bool>> p) -> zembo_proto::Task<bool> {
        co_return co_await zembo_proto::wait_value(p);
      }(p));
      if (!ok) {
        state.SkipWithError("download failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * total * int64_t(kChunk));
}
BENCHMARK(BM_DownloadChunks)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// "quic_bench --sink CERT KEY" runs only the sink server and prints its port; the benchmarks start
// one such process so that the upload figures include a server with a runtime thread of its own.
int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--sink") {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    Sink sink(argv[2], argv[3]);
    std::printf("%u\n", unsigned(sink.ep->port()));
    std::fflush(stdout);
    for (;;) pause();  // ended by the parent's death signal
  }
  if (!std::getenv("ZEMBO_SOURCE_DIR")) setenv("ZEMBO_SOURCE_DIR", ZEMBO_SOURCE_DIR_DEFAULT, 1);
  // The sink is our own child (no shell between), so the death signal reaches it when we end.
  int out[2];
  if (pipe(out) != 0) return 1;
  std::string cert = peer().pki().cert_file(), key = peer().pki().key_file();
  std::string self = argv[0], flag = "--sink";
  char* child_argv[] = {self.data(), flag.data(), cert.data(), key.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, child_argv, environ) != 0) return 1;
  close(out[1]);
  FILE* child = fdopen(out[0], "r");
  unsigned port = 0;
  if (!child || std::fscanf(child, "%u", &port) != 1) {
    std::fprintf(stderr, "quic_bench: the sink server did not start\n");
    return 1;
  }
  g_sink_port = uint16_t(port);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
