/*
 * Runs a scripted QUIC server for tests. listen_trusted binds an endpoint with the test CA's
 * certificate and spawns one task per connection on the runtime. serve takes the first
 * bidirectional stream as the control stream, and serve_control records each message before
 * carrying out the script's actions in order. The tasks and QuicTestPeer share one Shared through
 * shared_ptr, with received and closed guarded by its mutex.
 */
#include "proto/testing/quic_peer.h"

#include <cstdio>
#include <cstdlib>

#include "proto/net.h"
#include "proto/quic/runtime.h"

namespace zembo_proto::testing {

// script is called without mu held. Only received and closed are guarded by it.
struct QuicTestPeer::Shared {
  PeerScript script;
  mutable std::mutex mu;
  std::vector<Message> received;
  std::vector<std::string> closed;  // close reasons of the connections that have ended
};

namespace {

Task<void> serve_control(std::shared_ptr<quic::Connection> conn, BiStream s,
                         std::shared_ptr<QuicTestPeer::Shared> shared);

// The connection becomes shared so that serve_control can hold it for a Close action.
Task<void> serve(std::unique_ptr<quic::Connection> c, std::shared_ptr<QuicTestPeer::Shared> shared) {
  std::shared_ptr<quic::Connection> conn(std::move(c));
  auto first = co_await conn->accept_bi();
  // When no stream arrives, the connection ended before the client opened one, and only its close
  // reason is recorded.
  if (first) {
    // After the control stream ends, later streams are accepted and dropped until accept_bi yields
    // none.
    co_await serve_control(conn, std::move(*first), shared);
    // Stay until the client is done with the connection.
    while (auto more = co_await conn->accept_bi()) {
    }
  }
  // The reason is recorded only once the connection has ended, so closed keeps the order in which
  // connections ended.
  std::lock_guard<std::mutex> l(shared->mu);
  shared->closed.push_back(conn->close_reason());
}

Task<void> serve_control(std::shared_ptr<quic::Connection> conn, BiStream s,
                         std::shared_ptr<QuicTestPeer::Shared> shared) {
  for (;;) {
    auto m = co_await recv_message(*s.recv);
    // An error or a clean end of the client's stream makes the peer finish its own side and stop.
    if (!m.ok() || !m.value()) {
      (void)co_await s.send->finish();
      co_return;
    }
    {
      std::lock_guard<std::mutex> l(shared->mu);
      // The message is recorded before the script runs, so a test sees it even when the script
      // closes the connection.
      shared->received.push_back(*m.value());
    }
    for (auto& a : shared->script(*m.value())) {
      switch (a.kind) {
        case PeerAction::Kind::Send:
          if (!(co_await send_message(*s.send, a.message)).ok()) co_return;
          break;
        // Finish, Reset and Close all end serving this stream, and any later actions in the list
        // are skipped.
        case PeerAction::Kind::Finish:
          (void)co_await s.send->finish();
          co_return;
        case PeerAction::Kind::Reset:
          s.send->reset(a.code);
          co_return;
        case PeerAction::Kind::Close:
          conn->close(a.code, a.reason);
          co_return;
      }
    }
  }
}

}  // namespace

std::unique_ptr<quic::ServerEndpoint> listen_trusted(
    const TestPki& pki, quic::ServerOptions options,
    std::function<Task<void>(std::unique_ptr<quic::Connection>)> serve, const char* who) {
  // Trust is set before binding, so any client made after this call accepts the certificate.
  pki.trust();
  options.cert_file = pki.cert_file();
  options.key_file = pki.key_file();
  // The callback spawns serve on the runtime instead of running it inside the endpoint's accept
  // path.
  auto ep = quic::ServerEndpoint::bind(options, [serve = std::move(serve)](std::unique_ptr<quic::Connection> c) {
    quic::Runtime::get().spawn(serve(std::move(c)));
  });
  if (!ep.ok()) {
    std::fprintf(stderr, "%s: %s\n", who, ep.error().to_string().c_str());
    std::abort();
  }
  return std::move(ep).value();
}

QuicTestPeer::QuicTestPeer(PeerScript script, quic::ServerOptions options)
    : pki_(std::make_unique<TestPki>()), shared_(std::make_shared<Shared>()) {
  shared_->script = std::move(script);
  // Each connection's task captures its own reference to shared_, which keeps the records alive
  // while it runs.
  endpoint_ = listen_trusted(
      *pki_, std::move(options),
      [shared = shared_](std::unique_ptr<quic::Connection> c) { return serve(std::move(c), shared); }, "test peer");
}

QuicTestPeer::~QuicTestPeer() = default;

uint16_t QuicTestPeer::port() const { return endpoint_->port(); }

std::string QuicTestPeer::server(const std::string& host) const { return host + ":" + std::to_string(port()); }

std::vector<Message> QuicTestPeer::received() const {
  // The vector is copied under the lock, so the caller gets a snapshot.
  std::lock_guard<std::mutex> l(shared_->mu);
  return shared_->received;
}

std::vector<std::string> QuicTestPeer::closed_connections() const {
  std::lock_guard<std::mutex> l(shared_->mu);
  return shared_->closed;
}

}  // namespace zembo_proto::testing
