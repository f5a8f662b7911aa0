// One storage peer behind one interface, so that a table of cases runs unchanged against the
// in-memory peer (FakePeer: scripted, deterministic, no transport) and against the peer over
// loopback QUIC and TLS (FaultPeer, with a signed-in ZemboClient). Both play the same Fault the
// same way and keep the same small store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/chunk.h"
#include "proto/client.h"
#include "proto/control.h"
#include "proto/message.h"
#include "proto/requests.h"
#include "proto/testing/fault.h"

namespace zembo_proto::testing {

enum class PeerKind { Memory, Quic };

const char* peer_name(PeerKind kind);  // "Memory", "Quic": for test names
inline void PrintTo(PeerKind kind, std::ostream* os) { *os << peer_name(kind); }

std::vector<std::string> message_names(const std::vector<Message>& messages);  // "PutManifest", ...

// Signs in to a test peer at server ("127.0.0.1:<port>") as alice@example.ch with a fresh client
// endpoint; throws std::runtime_error naming the step that failed.
std::unique_ptr<ZemboClient> sign_in(const std::string& server);

// Why the connection is no longer usable, or "" when it still answers in step: a stat of a key that
// does not exist must give its 404.
std::string unusable_because(ControlChannel& control, bool closed);

struct PeerSetup {
  Fault fault = Fault::None;
  uint32_t fault_after = 0;  // events of the fault's kind served correctly before it strikes
  uint16_t parallelism = 16;
  // When > 0, no chunk upload is answered before this many have arrived in full.
  uint32_t ack_barrier = 0;
  // QUIC peer only: when > 0, each of the first this many download answers holds its data back
  // until a further chunk is asked for (see FaultPeerOptions).
  uint32_t data_after_next_get = 0;
  DurabilityClass durability = DurabilityClass::Cached;  // in every ChunkAck, Ack and StatOk
  size_t list_page_size = 1000;  // keys per ListOk; a cursor follows while keys remain
  // Sees each control request before it is answered, on the peer's thread.
  std::function<void(const Message& request)> on_request;
};

class PeerUnderTest {
 public:
  // Starts the peer and, over QUIC, signs a client in to it; throws std::runtime_error when that
  // fails.
  static std::unique_ptr<PeerUnderTest> start(PeerKind kind, PeerSetup setup);
  virtual ~PeerUnderTest() = default;

  virtual ClientLink link() = 0;
  virtual ControlChannel& control() = 0;
  virtual bool is_closed() const = 0;  // the client's side of the connection

  // The store.
  virtual void put_object(const std::string& key, const std::vector<uint8_t>& data, int64_t mtime = 0) = 0;
  virtual std::optional<std::vector<uint8_t>> object_bytes(const std::string& key) const = 0;  // committed
  bool has_object(const std::string& key) const { return object_bytes(key).has_value(); }

  // What the peer has seen so far.
  virtual std::vector<Message> requests() const = 0;  // control requests after any Hello, in order
  std::vector<std::string> request_names() const;     // their message names
  size_t commits_received() const;                    // CommitManifest requests
  virtual std::vector<ChunkHash> chunks_received() const = 0;   // uploads, in order of arrival
  virtual std::vector<ChunkHash> chunks_requested() const = 0;  // ChunkGets, in order of arrival
  virtual size_t chunk_streams() const = 0;          // streams the client opened besides the control stream
  virtual size_t most_uploads_at_once() const = 0;
};

}  // namespace zembo_proto::testing
