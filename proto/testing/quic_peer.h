// A scriptable peer on the QUIC server role, so that the client's edge cases run over real QUIC
// and TLS rather than mocks. It answers every message of a connection's first stream (the control
// stream) with what the script says, and records what it received.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/message.h"
#include "proto/quic/endpoint.h"
#include "proto/testing/pki.h"

namespace zembo_proto::testing {

// Listens (on [::]:0 unless options say otherwise) with pki's server certificate, which the
// process's client then trusts; each connection is served by a task that serve makes, on the
// runtime thread. Aborts the test program, naming who, when the endpoint cannot be set up.
std::unique_ptr<quic::ServerEndpoint> listen_trusted(
    const TestPki& pki, quic::ServerOptions options,
    std::function<Task<void>(std::unique_ptr<quic::Connection>)> serve, const char* who);

// One thing the peer does in answer to a message.
struct PeerAction {
  enum class Kind { Send, Finish, Reset, Close };
  Kind kind = Kind::Send;
  Message message;      // Send: the answer frame
  uint64_t code = 0;    // Reset, Close: the application error code
  std::string reason;   // Close

  static PeerAction send(Message m) { return {Kind::Send, std::move(m), 0, {}}; }
  static PeerAction finish() { return {Kind::Finish, {}, 0, {}}; }  // ends the control stream
  static PeerAction reset(uint64_t code) { return {Kind::Reset, {}, code, {}}; }
  static PeerAction close(uint64_t code, std::string reason) { return {Kind::Close, {}, code, std::move(reason)}; }
};

// Called on the runtime thread for each message received on a control stream; an empty list
// answers nothing (the client then waits until it gives up or the connection ends).
using PeerScript = std::function<std::vector<PeerAction>(const Message& received)>;

class QuicTestPeer {
 public:
  // Listens on [::]:0 with a certificate of a fresh throwaway CA for localhost, 127.0.0.1 and ::1,
  // which the process's client then trusts (ZEMBO_EXTRA_CA_FILE). options' certificate and key
  // are filled in.
  explicit QuicTestPeer(PeerScript script, quic::ServerOptions options = {});
  ~QuicTestPeer();

  uint16_t port() const;
  // "<host>:<port>", the server text a client is given.
  std::string server(const std::string& host = "127.0.0.1") const;
  // Every message received on control streams so far, in order.
  std::vector<Message> received() const;
  // The close reasons of the connections that have ended so far, in the order they ended.
  std::vector<std::string> closed_connections() const;
  const TestPki& pki() const { return *pki_; }

  struct Shared;  // what the connections' tasks share with the peer

 private:
  std::unique_ptr<TestPki> pki_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<quic::ServerEndpoint> endpoint_;
};

}  // namespace zembo_proto::testing
