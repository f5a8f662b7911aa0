// A storage peer on the QUIC server role that behaves correctly unless told to break the protocol in
// one chosen way, so that the client's handling of a misbehaving server runs over real QUIC and TLS.
//
// It answers Hello with HelloAck, then keeps a small store in memory: chunks by digest (verified
// against digest and length before they are kept), announced and committed manifests by key. That is
// enough for uploads, downloads, stat, paged listings, deletes and renames. Exactly one Fault is
// switched on per peer; every other exchange keeps working as a real server's would.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/chunk.h"
#include "core/manifest.h"
#include "proto/message.h"
#include "proto/quic/endpoint.h"
#include "proto/testing/fault.h"
#include "proto/testing/pki.h"

namespace zembo_proto::testing {

struct FaultPeerOptions {
  Fault fault = Fault::None;
  // How many of the events the fault applies to (chunk streams of its kind) are served correctly
  // before it strikes; the fault then strikes on every later one.
  uint32_t fault_after = 0;
  uint16_t parallelism = 16;  // HelloAck's
  std::vector<std::string> capabilities = {"identity=alice@example.ch", "token=t", "home=alice"};
  size_t list_page_size = 1000;  // keys per ListOk; a cursor follows while keys remain
  DurabilityClass durability = DurabilityClass::Cached;  // in every ChunkAck, Ack and StatOk
  // When > 0, no upload is answered before this many chunk uploads have arrived in full.
  uint32_t ack_barrier = 0;
  // When > 0, each of the first this many download answers sends its header at once and its data
  // only once a further ChunkGet has arrived: a client that reads a chunk's data before asking for
  // the next one waits forever.
  uint32_t data_after_next_get = 0;
  // Called on the transport's thread with each control-stream request after Hello, before it is
  // answered: lets a test change the world between a request and its answer.
  std::function<void(const Message& request)> on_request;
};

class FaultPeer {
 public:
  // Listens on [::]:0 with a certificate of a fresh throwaway CA, which the process's client then
  // trusts (ZEMBO_EXTRA_CA_FILE). Aborts the test program when the endpoint cannot be set up.
  explicit FaultPeer(FaultPeerOptions options = {});
  ~FaultPeer();
  FaultPeer(const FaultPeer&) = delete;
  FaultPeer& operator=(const FaultPeer&) = delete;

  uint16_t port() const;
  std::string server() const;  // "127.0.0.1:<port>"

  // What the peer has seen so far.
  std::vector<Message> received() const;          // control-stream messages, Hello included, in order
  std::vector<ChunkHash> chunks_received() const;  // upload chunk streams, in order of arrival
  std::vector<ChunkHash> chunks_requested() const;  // download ChunkGets, in order of arrival
  size_t commits_received() const;                // CommitManifest messages
  size_t most_uploads_at_once() const;            // upload chunk streams between header and answer
  size_t chunk_streams() const;                   // streams opened after the control stream

  // The store, for setting up and checking cases.
  void put_object(const std::string& key, const std::vector<uint8_t>& data, int64_t mtime = 0);
  bool has_object(const std::string& key) const;
  std::optional<std::vector<uint8_t>> object_bytes(const std::string& key) const;  // committed content

  struct State;  // shared with the connections' tasks, which may outlive a closing endpoint

 private:
  std::unique_ptr<TestPki> pki_;
  std::shared_ptr<State> state_;
  std::unique_ptr<quic::ServerEndpoint> endpoint_;
};

}  // namespace zembo_proto::testing
