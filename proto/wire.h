// The chunk header: 41 bytes in front of a chunk's data on a chunk stream.
//   byte 0       version, 0x00
//   bytes 1-32   the chunk's ChunkHash
//   bytes 33-40  the chunk's length, u64 little-endian, at most CHUNK_SIZE
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/chunk.h"
#include "core/result.h"

namespace zembo_proto {

inline constexpr size_t CHUNK_HEADER_LEN = 41;
inline constexpr uint8_t CHUNK_HEADER_VERSION = 0;

struct WireError {
  enum class Kind { TooLarge, UnsupportedVersion, Truncated };
  Kind kind = Kind::Truncated;
  uint64_t length = 0;  // TooLarge: the declared length
  uint8_t version = 0;  // UnsupportedVersion: the version byte

  static WireError too_large(uint64_t length) { return {Kind::TooLarge, length, 0}; }
  static WireError unsupported_version(uint8_t v) { return {Kind::UnsupportedVersion, 0, v}; }
  static WireError truncated() { return {Kind::Truncated, 0, 0}; }

  // "declared length 16777217 exceeds limit", "unsupported protocol version 1", "truncated header"
  std::string to_string() const;
  bool operator==(const WireError&) const = default;
};

// The header for a chunk; len is written as given, without a check.
std::array<uint8_t, CHUNK_HEADER_LEN> encode_chunk_header(const zembo_core::ChunkHash& hash, uint64_t len);

// Reads the first 41 bytes (further bytes are ignored). Checks in order: fewer than 41 bytes
// (Truncated), version byte (UnsupportedVersion), length above CHUNK_SIZE (TooLarge).
zembo_core::Result<std::pair<zembo_core::ChunkHash, uint64_t>, WireError> decode_chunk_header(
    std::span<const uint8_t> bytes);

}  // namespace zembo_proto
