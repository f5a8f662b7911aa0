// QUIC endpoints: the client's (one UDP socket, TLS 1.3 verified against the trust anchors, ALPN
// "zembo/0") and the server's (one listening socket, many connections, certificate and key from
// files).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "proto/quic/connection.h"
#include "async/task.h"

namespace zembo_proto::quic {

inline constexpr const char* kAlpn = "zembo/0";

// A failure to set an endpoint up: what failed, then its underlying causes, outermost first.
struct EndpointError {
  std::string what;
  std::vector<std::string> causes;
  std::string to_string() const;  // what, then each cause after ": "
};

struct ClientOptions {
  uint64_t keep_alive_ns = 10ull * 1000000000;   // a keep-alive packet after this much idle time
  uint64_t idle_timeout_ns = 30ull * 1000000000;  // the effective one is the smaller of both sides'
  std::string alpn = kAlpn;
  // The socket's own address: "::" (any, dual-stack) or one local address, IPv4 texts taken as
  // their IPv4-mapped form, so that a test can speak from another loopback address than 127.0.0.1.
  std::string local_address = "::";
};

class ClientEndpoint {
 public:
  // A new endpoint with its own dual-stack UDP socket on [local_address]:0 and the trust anchors of
  // trust.h. Fails when the socket cannot be made or bound, or the anchors cannot be loaded.
  static zembo_core::Result<std::shared_ptr<ClientEndpoint>, EndpointError> create(ClientOptions options = {});
  ~ClientEndpoint();

  // Connects to address (IPv4 peers go out as IPv4-mapped addresses) verifying server_name, which
  // must be a DNS name or an IP address text; SNI carries DNS names only. Waits for the QUIC and
  // TLS handshakes and the ALPN check. Fails with the transport's text ("invalid server name: x",
  // "timed out", "the cryptographic handshake failed: error 42: untrusted peer certificate: its
  // issuer is unknown").
  // One connection per endpoint; the connection keeps the socket alive after the endpoint goes.
  Task<zembo_core::Result<std::unique_ptr<Connection>, std::string>> connect(sockaddr_storage address,
                                                                            std::string server_name);

  uint16_t local_port() const;

 private:
  struct State;
  explicit ClientEndpoint(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// True when name may be verified against a certificate: a DNS name or an IP address text.
bool valid_server_name(const std::string& name);

struct ServerOptions {
  std::string bind_address = "::";  // "::" accepts IPv4 too (dual-stack)
  uint16_t port = 0;                // 0: any free port; see ServerEndpoint::port()
  std::string cert_file, key_file;  // PEM; the certificate file may hold the chain
  std::string alpn = kAlpn;         // empty: offer no application protocol (tests)
  uint64_t idle_timeout_ns = 30ull * 1000000000;
  uint64_t max_streams = 256;       // bidirectional streams a client may have open at once
  // Flow-control credit for what clients send (uploads): each window starts at the first value and
  // grows, while the client keeps it full, up to the second. A stream's window starts large enough
  // for a whole chunk with its header: every chunk comes on a stream of its own, and one that began
  // at 1 MiB needed some three round trips of credit, which bounded sixteen chunks at once to about
  // 25 MiB per round trip (335 MB/s at 80 ms); the connection's window, which bounds what a client
  // makes the server hold, is what limits now (64 MiB per round trip).
  uint64_t stream_window = (4 << 20) + (64 << 10), max_stream_window = 16 << 20;
  uint64_t connection_window = 16 << 20, max_connection_window = 64 << 20;
};

class ServerEndpoint {
 public:
  // Called on the runtime thread for every connection whose handshake completed. Dropping the
  // connection closes it.
  using OnConnection = std::function<void(std::unique_ptr<Connection>)>;

  static zembo_core::Result<std::unique_ptr<ServerEndpoint>, EndpointError> bind(ServerOptions options,
                                                                                  OnConnection on_connection);
  // Closes every connection and the socket; returns once they are closed (unless called on the
  // runtime thread, where it only starts that).
  ~ServerEndpoint();
  uint16_t port() const;

 private:
  struct Listener;
  explicit ServerEndpoint(std::shared_ptr<Listener> l, uint16_t port);
  std::shared_ptr<Listener> l_;
  uint16_t port_;
};

}  // namespace zembo_proto::quic
