// The ways a test peer can break the protocol, one per peer, shared by the in-memory peer and the
// peer over QUIC so that one table of cases runs against both.
#pragma once

#include <cstdint>

#include "core/chunk.h"

namespace zembo_proto::testing {

enum class Fault {
  None,
  // Control stream, announcements.
  WantUnknownDigest,  // Want names, first, a digest that is not in the announced manifest
  WantDoubledDigest,  // Want names every missing digest twice
  WantHeldChunks,     // Want names every chunk of the manifest, held or not, as if the store lost them
  // Upload chunk streams.
  ChunkAckOtherDigest,  // the chunk is stored, but the ChunkAck names another digest
  ChunkFinishNoReply,   // the chunk is stored, then the stream is finished without an answer
  ChunkError,           // the chunk is refused with Error { 500, "x" }
  // Manifests handed out by GetManifest.
  ManifestNotContiguous,  // the second chunk's offset is one byte further on
  ManifestOverflow,       // one more chunk whose length takes the sum past 2^64 - 1
  ManifestSizeMismatch,   // size one byte more than the chunk lengths' sum
  // Download chunk streams.
  HeaderOtherDigest,  // the header names another digest
  HeaderOtherLength,  // the header's length is one byte short
  FlippedByte,        // the header is right, one data byte is changed
  ChunkStreamEmpty,   // the stream is finished before anything is sent
  // Control stream, other requests.
  ListErrorOnLaterPage,  // a List that carries a cursor is answered Error { 503, "page lost" }
  DeleteRefused,         // DeleteManifest is answered Error { 403, "delete refused" }
  ControlFinish,         // the first request after Hello: the control stream is finished instead
  ControlCutInFrame,     // the first request after Hello: half an answer frame, then the end
};

// The digest of bytes that no test object holds: what a peer puts where a wrong digest is wanted.
zembo_core::ChunkHash foreign_digest();

}  // namespace zembo_proto::testing
