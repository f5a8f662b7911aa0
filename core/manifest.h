// Manifests: the description of one stored object as its key, size, time and ordered chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "core/chunk.h"
#include "core/result.h"

namespace zembo_core {

// One entry of a manifest: chunk number i of an object the client cuts lies at offset i << 22.
struct ChunkRef {
  ChunkHash hash;
  uint64_t offset = 0;
  uint64_t len = 0;

  std::string debug_string() const;  // ChunkRef { hash: ChunkHash(..), offset: 0, len: 1 }
  bool operator==(const ChunkRef&) const = default;
};

// Fields in encoding order. Manifests the client makes have version 0 and no content type or expiry.
struct Manifest {
  uint8_t version = 0;
  std::string key;
  uint64_t size = 0;
  int64_t mtime = 0;  // seconds since 1970
  std::optional<std::string> content_type;
  std::optional<int64_t> expires_at;  // seconds since 1970
  std::vector<ChunkRef> chunks;       // in offset order

  std::string debug_string() const;
  bool operator==(const Manifest&) const = default;
};

// A layout fault of a received manifest.
struct ManifestError {
  enum class Kind { SizeMismatch, NotContiguous, LengthOverflow, HashMismatch };
  Kind kind = Kind::LengthOverflow;
  uint64_t size = 0;      // SizeMismatch: the manifest's size
  uint64_t sum = 0;       // SizeMismatch: the sum of the chunk lengths
  uint64_t offset = 0;    // NotContiguous: the offending chunk's offset; HashMismatch: the chunk's offset
  uint64_t expected = 0;  // NotContiguous: the sum of the lengths before that chunk

  static ManifestError size_mismatch(uint64_t size, uint64_t sum) { return {Kind::SizeMismatch, size, sum, 0, 0}; }
  static ManifestError not_contiguous(uint64_t offset, uint64_t expected) {
    return {Kind::NotContiguous, 0, 0, offset, expected};
  }
  static ManifestError length_overflow() { return {Kind::LengthOverflow, 0, 0, 0, 0}; }
  static ManifestError hash_mismatch(uint64_t offset) { return {Kind::HashMismatch, 0, 0, offset, 0}; }

  // e.g. "chunk at offset 8 is not contiguous (expected offset 4)"
  std::string to_string() const;
  bool operator==(const ManifestError&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ManifestError& e) { return os << e.to_string(); }

// Checks that the chunks are contiguous from offset 0, that their lengths add up without passing
// 2^64 - 1, and that the sum equals size; the first violation is returned. Walks the chunks in
// order: a chunk whose offset differs from the running sum gives NotContiguous(offset, sum), then a
// length that would overflow the sum gives LengthOverflow; after the last chunk a sum other than
// size gives SizeMismatch(size, sum). The key and the chunk lengths against CHUNK_SIZE are not checked.
Result<void, ManifestError> check_manifest(const Manifest& m);

// Cuts in-memory bytes into chunks of CHUNK_SIZE (the last one holding the rest); empty gives none.
std::vector<ChunkRef> chunks_from_bytes(std::span<const uint8_t> data);

}  // namespace zembo_core
