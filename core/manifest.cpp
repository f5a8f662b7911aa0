#include "core/manifest.h"

#include "core/debug.h"

namespace zembo_core {

std::string ChunkRef::debug_string() const {
  return debug::Record("ChunkRef")
      .field("hash", hash.debug_string())
      .field("offset", debug::number(offset))
      .field("len", debug::number(len))
      .finish();
}

std::string Manifest::debug_string() const {
  return debug::Record("Manifest")
      .field("version", debug::number(uint64_t{version}))
      .field("key", debug::quoted(key))
      .field("size", debug::number(size))
      .field("mtime", debug::number(mtime))
      .field("content_type", debug::optional(content_type, [](const std::string& s) { return debug::quoted(s); }))
      .field("expires_at", debug::optional(expires_at, [](int64_t t) { return debug::number(t); }))
      .field("chunks", debug::sequence(chunks, [](const ChunkRef& c) { return c.debug_string(); }))
      .finish();
}

std::string ManifestError::to_string() const {
  switch (kind) {
    case Kind::SizeMismatch:
      return "manifest size " + std::to_string(size) + " does not match chunk lengths sum " + std::to_string(sum);
    case Kind::NotContiguous:
      return "chunk at offset " + std::to_string(offset) + " is not contiguous (expected offset " +
             std::to_string(expected) + ")";
    case Kind::LengthOverflow:
      return "chunk lengths overflow u64 (hostile manifest)";
    case Kind::HashMismatch:
      return "chunk hash mismatch at offset " + std::to_string(offset);
  }
  return "invalid manifest";
}

Result<void, ManifestError> check_manifest(const Manifest& m) {
  uint64_t sum = 0;
  for (const ChunkRef& c : m.chunks) {
    if (c.offset != sum) return Err{ManifestError::not_contiguous(c.offset, sum)};
    if (c.len > UINT64_MAX - sum) return Err{ManifestError::length_overflow()};
    sum += c.len;
  }
  if (sum != m.size) return Err{ManifestError::size_mismatch(m.size, sum)};
  return {};
}

std::vector<ChunkRef> chunks_from_bytes(std::span<const uint8_t> data) {
  std::vector<ChunkRef> out;
  out.reserve((data.size() + CHUNK_SIZE - 1) / CHUNK_SIZE);
  for (uint64_t off = 0; off < data.size(); off += CHUNK_SIZE) {
    auto piece = data.subspan(off, std::min<uint64_t>(CHUNK_SIZE, data.size() - off));
    out.push_back(ChunkRef{hash_chunk(piece), off, piece.size()});
  }
  return out;
}

}  // namespace zembo_core
