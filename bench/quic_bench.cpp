// Connection setup on loopback within one process (so library start-up is paid once): how many
// handshakes per second the runtime completes, one after another.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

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

}  // namespace

BENCHMARK_MAIN();
