// The value encoding of messages: unsigned varints (least significant 7-bit group first, top bit set
// while more bytes follow), zigzag i64, count-prefixed texts, byte strings and sequences, optionals
// with a 0x00/0x01 tag. Records are their fields in order, with no tags, padding or alignment.
//
// The decoder faces bytes from a possibly hostile peer: every fault ends in a DecodeError, no count
// makes it allocate more than the remaining input could hold, and nothing it reads can crash it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chunk.h"
#include "core/durability.h"
#include "core/manifest.h"
#include "core/result.h"

namespace zembo_proto {

struct DecodeError {
  enum class Kind {
    UnexpectedEnd,  // input ended inside a value, or a count exceeds the bytes that remain
    BadInteger,     // a varint did not end within the byte limit of its width
    BadUtf8,        // a text's bytes are not UTF-8
    BadOption,      // an optional's tag is neither 0x00 nor 0x01
    BadValue,       // an index outside its enumeration (message variant, durability class)
  };
  Kind kind;

  std::string to_string() const;  // e.g. "Hit the end of buffer, expected more data"
  bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = zembo_core::Result<T, DecodeError>;

// Appends to one growing buffer. Writing cannot fail; varints use the fewest bytes.
class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void varint(uint64_t v);  // u16, u32 and u64 are all written this way
  void i64(int64_t v);      // zigzag, then varint
  void text(std::string_view s);
  void bytes(std::span<const uint8_t> b);
  void count(uint64_t n) { varint(n); }  // a sequence's item count
  void option_tag(bool present) { u8(present ? 1 : 0); }
  void hash(const zembo_core::ChunkHash& h);
  void durability(zembo_core::DurabilityClass c) { varint(static_cast<uint8_t>(c)); }
  void chunk_ref(const zembo_core::ChunkRef& c);
  void manifest(const zembo_core::Manifest& m);

 private:
  std::vector<uint8_t>& out_;
};

// Reads values from the front of a byte span; stops at the first fault.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> in) : in_(in) {}

  Decoded<uint8_t> u8();
  Decoded<uint16_t> u16();  // at most 3 bytes, the third at most 0x03
  Decoded<uint32_t> u32();  // at most 5 bytes, the fifth at most 0x0F
  Decoded<uint64_t> u64();  // at most 10 bytes, the tenth at most 0x01
  Decoded<int64_t> i64();
  Decoded<std::string> text();
  Decoded<std::vector<uint8_t>> bytes();
  // A sequence's item count, and how many items it is safe to reserve room for, given that each
  // item takes at least min_item_bytes of the remaining input.
  Decoded<uint64_t> count();
  size_t reserve_hint(uint64_t count, size_t min_item_bytes) const;
  Decoded<bool> option_tag();
  Decoded<zembo_core::ChunkHash> hash();
  Decoded<zembo_core::DurabilityClass> durability();
  Decoded<zembo_core::ChunkRef> chunk_ref();
  Decoded<zembo_core::Manifest> manifest();
  Decoded<std::vector<std::string>> texts();  // a sequence of texts
  Decoded<std::optional<std::string>> optional_text();

  size_t remaining() const { return in_.size() - pos_; }

 private:
  Decoded<uint64_t> varint(size_t max_bytes, uint8_t max_last);

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// True when b is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::span<const uint8_t> b);

}  // namespace zembo_proto
