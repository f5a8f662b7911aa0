// The small content-addressed store both test peers keep, and the answers they derive from it, bent
// by the one Fault a peer plays. Not locked: each peer guards its store with its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/chunk.h"
#include "core/manifest.h"
#include "proto/message.h"
#include "proto/testing/fault.h"

namespace zembo_proto::testing {

// Whether fault f strikes now (it is the configured one and its turn has come); counts the event.
using Strike = std::function<bool(Fault f)>;

struct TestStore {
  std::unordered_map<ChunkHash, std::vector<uint8_t>> chunks;
  std::map<std::string, Manifest> announced;  // PutManifest, not yet committed
  std::map<std::string, Manifest> objects;    // committed, in key order for listings

  // Stores data as a committed object of 4 MiB chunks.
  void put_object(const std::string& key, const std::vector<uint8_t>& data, int64_t mtime);
  // The content of a committed object; nullopt when it or one of its chunks is missing.
  std::optional<std::vector<uint8_t>> object_bytes(const std::string& key) const;

  // Records the manifest as announced and wants the digests not held, in manifest order and each
  // once (WantHeldChunks, WantUnknownDigest, WantDoubledDigest bend the list).
  Want announce(const Manifest& m, const Strike& strike);
  // Commits an announced manifest whose chunks are all held: Ack, or Error 404 / 409.
  Message commit(const std::string& key, DurabilityClass durability);
  // GetManifest's answer (ManifestNotContiguous, ManifestOverflow, ManifestSizeMismatch bend it).
  Message manifest(const std::string& key, const Strike& strike) const;
  // One page of keys under the prefix, after the cursor; a cursor follows while keys remain.
  ListOk list(const List& request, size_t page_size) const;
};

// What a download stream carries for a held chunk: its header and data (HeaderOtherDigest,
// HeaderOtherLength, FlippedByte bend them).
std::vector<uint8_t> chunk_answer(const ChunkHash& hash, std::vector<uint8_t> data, const Strike& strike);

Message no_such_key();  // Error { 404, "no such key" }

// The frame of m cut inside its body: the length and the first half of the body.
std::vector<uint8_t> half_frame(const Message& m);

}  // namespace zembo_proto::testing
