/*
 * Puts the in-memory FakePeer and the QUIC FaultPeer behind PeerUnderTest, so a test names a kind
 * and gets the same store and the same records. start picks the implementation, and each copies
 * PeerSetup into its own peer's settings. The QUIC variant also signs a client in through sign_in
 * and drops Hello from requests(), so both kinds report the same control requests.
 * unusable_because checks a connection by stating a missing key, and request_names and
 * commits_received are derived from requests() for either kind.
 */
#include "proto/testing/peer_under_test.h"

#include <stdexcept>

#include "proto/client.h"
#include "proto/resolve.h"
#include "proto/testing/fake_peer.h"
#include "proto/testing/fault_peer.h"

namespace zembo_proto::testing {

namespace {

// There is no transport here: link and control come straight from FakePeer, and is_closed reads
// FakePeer's own transport.
class MemoryPeer final : public PeerUnderTest {
 public:
  explicit MemoryPeer(PeerSetup setup) : peer_(setup.parallelism) {
    peer_.fault = setup.fault;
    peer_.fault_after = setup.fault_after;
    peer_.ack_barrier = static_cast<int>(setup.ack_barrier);
    peer_.durability = setup.durability;
    peer_.page_size = setup.list_page_size;
    // The hook only observes the request: it always returns std::nullopt and gives no Script of
    // its own.
    if (setup.on_request) {
      peer_.on_control = [f = std::move(setup.on_request)](const Message& m) -> std::optional<Script> {
        f(m);
        return std::nullopt;
      };
    }
  }
  ClientLink link() override { return peer_.link(); }
  ControlChannel& control() override { return peer_.control(); }
  bool is_closed() const override { return peer_.transport().is_closed(); }
  void put_object(const std::string& key, const std::vector<uint8_t>& data, int64_t mtime) override {
    peer_.put_object(key, data, mtime);
  }
  std::optional<std::vector<uint8_t>> object_bytes(const std::string& key) const override {
    return peer_.object_bytes(key);
  }
  std::vector<Message> requests() const override { return peer_.requests(); }
  std::vector<ChunkHash> chunks_received() const override { return peer_.uploaded(); }
  std::vector<ChunkHash> chunks_requested() const override { return peer_.requested(); }
  size_t chunk_streams() const override { return static_cast<size_t>(peer_.transport().streams_opened()); }
  size_t most_uploads_at_once() const override { return static_cast<size_t>(peer_.max_concurrent_uploads()); }

 private:
  // mutable lets the const overrides, such as object_bytes, requests and is_closed, reach peer_.
  mutable FakePeer peer_;
};

class QuicPeer final : public PeerUnderTest {
 public:
  // The FaultPeer must exist before sign_in, because its constructor makes the process trust its
  // CA and its server() gives the address sign_in connects to.
  explicit QuicPeer(PeerSetup setup) {
    FaultPeerOptions o;
    o.fault = setup.fault;
    o.fault_after = setup.fault_after;
    o.parallelism = setup.parallelism;
    o.ack_barrier = setup.ack_barrier;
    o.data_after_next_get = setup.data_after_next_get;
    o.durability = setup.durability;
    o.list_page_size = setup.list_page_size;
    o.on_request = std::move(setup.on_request);
    peer_ = std::make_unique<FaultPeer>(std::move(o));
    client_ = sign_in(peer_->server());
  }
  ClientLink link() override { return client_->link(); }
  ControlChannel& control() override { return client_->control(); }
  bool is_closed() const override { return client_->is_closed(); }
  void put_object(const std::string& key, const std::vector<uint8_t>& data, int64_t mtime) override {
    peer_->put_object(key, data, mtime);
  }
  std::optional<std::vector<uint8_t>> object_bytes(const std::string& key) const override {
    return peer_->object_bytes(key);
  }
  // FaultPeer::received includes Hello while requests() promises only the messages after it, so
  // Hello is filtered here to match the memory peer.
  std::vector<Message> requests() const override {
    std::vector<Message> out;
    for (Message& m : peer_->received()) {
      if (!std::holds_alternative<Hello>(m)) out.push_back(std::move(m));
    }
    return out;
  }
  std::vector<ChunkHash> chunks_received() const override { return peer_->chunks_received(); }
  std::vector<ChunkHash> chunks_requested() const override { return peer_->chunks_requested(); }
  size_t chunk_streams() const override { return peer_->chunk_streams(); }
  size_t most_uploads_at_once() const override { return peer_->most_uploads_at_once(); }

 private:
  // peer_ is declared before client_, so destruction closes the client first and the server after
  // it.
  std::unique_ptr<FaultPeer> peer_;
  std::unique_ptr<ZemboClient> client_;
};

}  // namespace

// Each failing step throws with its own prefix: creating the endpoint, resolving the server, or
// connecting with the login.
std::unique_ptr<ZemboClient> sign_in(const std::string& server) {
  auto endpoint = quic::ClientEndpoint::create();
  if (!endpoint.ok()) throw std::runtime_error("client endpoint: " + endpoint.error().to_string());
  auto address = block_on(resolve_server(server));
  if (!address.ok()) throw std::runtime_error("resolving " + server + ": " + address.error());
  auto c = block_on(ZemboClient::connect(std::move(endpoint).value(), address.value(), "127.0.0.1",
                                         login_auth("alice@example.ch", "pw")));
  if (!c.ok()) throw std::runtime_error("signing in to " + server + ": " + c.error().to_string());
  return std::move(c).value();
}

std::string unusable_because(ControlChannel& control, bool closed) {
  // A closed connection is reported without any stat being sent over it.
  if (closed) return "the connection is closed";
  auto st = block_on(stat(control, "alice/nothing-here"));
  if (st.ok()) return "a stat of a missing key succeeded";
  const std::string text = st.error().to_string();
  // Only this exact 404 text counts as in step. Any other error text, or a success, is reported
  // back to the caller.
  return text == "server error 404: no such key" ? "" : "a stat of a missing key failed with: " + text;
}

const char* peer_name(PeerKind kind) { return kind == PeerKind::Memory ? "Memory" : "Quic"; }

std::unique_ptr<PeerUnderTest> PeerUnderTest::start(PeerKind kind, PeerSetup setup) {
  // Every kind other than Memory gets a QuicPeer.
  if (kind == PeerKind::Memory) return std::make_unique<MemoryPeer>(std::move(setup));
  return std::make_unique<QuicPeer>(std::move(setup));
}

std::vector<std::string> message_names(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(message_name(m));
  return out;
}

std::vector<std::string> PeerUnderTest::request_names() const { return message_names(requests()); }

size_t PeerUnderTest::commits_received() const {
  size_t n = 0;
  // Counting from requests() gives the same number for either kind. Each CommitManifest adds 1.
  for (const Message& m : requests()) n += std::holds_alternative<CommitManifest>(m);
  return n;
}

}  // namespace zembo_proto::testing
