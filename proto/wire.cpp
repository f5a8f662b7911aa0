/*
 * Builds and parses the fixed 41-byte chunk header. decode_chunk_header reverses
 * encode_chunk_header, and failures come back as WireError values whose to_string gives the
 * message text.
 */
#include "proto/wire.h"

#include <algorithm>

namespace zembo_proto {

using zembo_core::Err;

std::string WireError::to_string() const {
  switch (kind) {
    case Kind::TooLarge: return "declared length " + std::to_string(length) + " exceeds limit";
    case Kind::UnsupportedVersion: return "unsupported protocol version " + std::to_string(version);
    case Kind::Truncated: return "truncated header";
  }
  // Reached only if kind holds a value outside the enum; it reuses the Truncated text.
  return "truncated header";
}

std::array<uint8_t, CHUNK_HEADER_LEN> encode_chunk_header(const zembo_core::ChunkHash& hash, uint64_t len) {
  std::array<uint8_t, CHUNK_HEADER_LEN> out{};
  out[0] = CHUNK_HEADER_VERSION;
  std::copy(hash.bytes.begin(), hash.bytes.end(), out.begin() + 1);
  // Byte 33 takes the lowest byte, so 0x0102030405060708 puts 08 at byte 33 and 01 at byte 40.
  for (int i = 0; i < 8; ++i) out[33 + i] = static_cast<uint8_t>(len >> (8 * i));
  return out;
}

zembo_core::Result<std::pair<zembo_core::ChunkHash, uint64_t>, WireError> decode_chunk_header(
    std::span<const uint8_t> bytes) {
  // The size check comes first so the later reads of bytes 0 to 40 stay in range.
  if (bytes.size() < CHUNK_HEADER_LEN) return Err{WireError::truncated()};
  if (bytes[0] != CHUNK_HEADER_VERSION) return Err{WireError::unsupported_version(bytes[0])};
  uint64_t len = 0;
  for (int i = 0; i < 8; ++i) len |= uint64_t{bytes[33 + i]} << (8 * i);
  if (len > zembo_core::CHUNK_SIZE) return Err{WireError::too_large(len)};
  zembo_core::ChunkHash h;
  std::copy_n(bytes.begin() + 1, 32, h.bytes.begin());
  return std::pair{h, len};
}

}  // namespace zembo_proto
