// The devserver's QUIC side: the listener, the Hello handshake against the accounts, and the hand-off
// of every later control-stream request to the connection's Session. Blocking work (disk) runs on
// the runtime's blocking pool, password and photo checks on a pool of their own, never on the
// runtime thread.
//
// Fairness: a peer over one of its limits is closed at application level with a reason that names
// the limit. Failed password and photo checks make their address and account wait before the next
// one (SignInBackoff), and those checks share a pool that takes addresses in turn (FairPool), so a
// flood from one address delays nobody else's sign-in.
//
// What a peer can make the server hold is bounded before it signs in and after: the number of
// connections (in all, per source address before sign-in, per account after) and the time they
// have to sign in (ServerConfig), a Hello frame of at most kHelloLimit bytes, a frame's buffer
// grown only as its bytes arrive, no chunk buffer for a chunk no manifest of the connection
// announced, and at most `parallelism` chunk buffers per connection at a time (further chunk streams
// wait their turn).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "devserver/accounts.h"
#include "devserver/limits.h"
#include "devserver/storage.h"

namespace zembo_devserver {

struct ServerConfig {
  std::filesystem::path data_dir;   // accounts and objects; survives restarts
  std::string bind_address = "::";  // "::" also accepts IPv4
  uint16_t port = 7443;             // 0: any free port (tests)
  std::string cert_file, key_file;  // PEM
  uint16_t parallelism = 16;        // announced in HelloAck: chunk uploads a client may run at once
  uint64_t idle_timeout_ns = 30ull * 1000000000;
  // Connections served at once, and among them those not signed in yet; a connection over either
  // limit is closed as soon as its handshake completes. The second keeps peers that never sign in
  // from taking every place.
  size_t max_connections = 1024;
  size_t max_unauthenticated = 64;
  // The share of those one source address may take (see PeerKey), so that one peer cannot keep
  // everyone else from signing in.
  size_t max_unauthenticated_per_address = 8;
  // Connections signed in to one account at once, so that one account cannot fill the server.
  size_t max_connections_per_account = 32;
  // Time a connection has, from its handshake, to sign in with a Hello; a connection not signed in
  // by then (silent, slow, or refused and still open) is closed and gives its place back.
  uint64_t hello_timeout_ns = 10ull * 1000000000;
  // Password and photo checks (a costly key derivation each) run on this many threads of their
  // own, one check per address at a time, addresses in turn; token checks do not wait for them.
  size_t signin_threads = 4;
  // The wait that failed password and photo checks impose on their address and account.
  BackoffOptions signin_backoff;
  AccountsOptions accounts;         // tests lower the key-derivation cost
  // fsync, listing page size; the link base follows the port; chunks no object refers to are
  // reclaimed at start and every 10 minutes.
  StorageOptions storage{.reclaim_interval = std::chrono::minutes(10)};
};

class DevServer {
 public:
  // Opens the data directory and starts listening. Fails with a text naming what went wrong.
  static zembo_core::Result<std::unique_ptr<DevServer>, std::string> start(ServerConfig config);
  // Stops listening and closes every connection.
  ~DevServer();

  uint16_t port() const;
  Accounts& accounts();

  // Connections being served, and those of them not signed in yet.
  struct Connections {
    size_t served = 0;
    size_t unauthenticated = 0;
  };
  Connections connections() const;

  struct Shared;

 private:
  DevServer() = default;
  std::shared_ptr<Shared> shared_;
  struct Listener;
  std::unique_ptr<Listener> listener_;
};

// The largest Hello frame the server reads; a Hello carries a version and one credential.
constexpr uint64_t kHelloLimit = 64 * 1024;

// The HelloAck capabilities for a signed-in account: "identity=<e-mail>", "token=<token>",
// "home=<home>", and "role=admin" for an administrator.
std::vector<std::string> hello_capabilities(const Granted& g);

}  // namespace zembo_devserver
