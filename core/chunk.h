// Chunks and their names. Every stored object is cut into chunks of CHUNK_SIZE bytes (the last one
// shorter), and a chunk is named by the SHA-256 digest of its bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>

namespace zembo_core {

inline constexpr uint64_t CHUNK_SIZE = 4194304;  // 1 << 22; also the largest length a chunk header accepts

struct ChunkHash {
  std::array<uint8_t, 32> bytes{};  // the digest in its own byte order; also its encoded form

  std::string to_hex() const;       // 64 lowercase hex digits; also the display form
  std::string debug_string() const;  // "ChunkHash(" + to_hex() + ")"

  bool operator==(const ChunkHash&) const = default;
};

// The display form: the text form.
inline std::ostream& operator<<(std::ostream& os, const ChunkHash& h) { return os << h.to_hex(); }

// The SHA-256 digest of data, in one pass (hardware accelerated where the CPU can).
ChunkHash hash_chunk(std::span<const uint8_t> data);

// True when hash_chunk(data) equals expected in all 32 bytes.
bool verify_chunk(const ChunkHash& expected, std::span<const uint8_t> data);

// The SHA-256 digest of bytes that arrive in pieces: feeding a chunk's bytes in order, split in any
// way, gives hash_chunk of the whole. Lets a download check a chunk while it is still arriving
// instead of in a second pass. One hasher belongs to one thread at a time.
class ChunkHasher {
 public:
  ChunkHasher();  // ready for the first piece
  ~ChunkHasher();
  ChunkHasher(ChunkHasher&&) noexcept;
  ChunkHasher& operator=(ChunkHasher&&) noexcept;

  void update(std::span<const uint8_t> piece);
  // The digest of every piece since construction or the last finish(); the hasher starts over.
  ChunkHash finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace zembo_core

template <>
struct std::hash<zembo_core::ChunkHash> {
  size_t operator()(const zembo_core::ChunkHash& h) const noexcept {
    // A digest is already uniformly distributed; its first bytes make a good hash.
    size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};
