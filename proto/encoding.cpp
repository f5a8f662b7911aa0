/*
 * Carries out the value encoding: Encoder appends varint, zigzag, length-prefixed and fixed-width
 * forms to a caller's buffer, and Decoder reads the same forms back from a span as it moves a
 * position forward. No Decoder method reads past the end of the span, and composite readers
 * (chunk_ref, texts, optional_text, manifest) pass on the first error they meet unchanged.
 * Sequence readers limit what they reserve with reserve_hint, and texts are checked with
 * valid_utf8 before they are copied.
 */
#include "proto/encoding.h"

#include <algorithm>

namespace zembo_proto {

using zembo_core::Err;

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case Kind::BadInteger: return "Found a varint that did not end within the width of its integer";
    case Kind::BadUtf8: return "Tried to parse invalid utf-8";
    case Kind::BadOption: return "Found an Option discriminant that wasn't 0 or 1";
    case Kind::BadValue: return "The input does not decode as a valid value";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "The input does not decode as a valid value";
}

// 300 (0x12C) is written as 0xAC 0x02: the low seven bits 0x2C with the continuation bit set, then
// 300 >> 7 = 2 with the bit clear.
void Encoder::varint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(v));
}

// Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3; for -1, u << 1 is all ones but the lowest bit, and the
// XOR with all ones leaves 1.
void Encoder::i64(int64_t n) {
  // Arithmetic shift of the sign into every bit, done on the unsigned value to stay defined.
  uint64_t u = static_cast<uint64_t>(n);
  uint64_t sign = (n < 0) ? ~uint64_t{0} : 0;
  varint((u << 1) ^ sign);
}

void Encoder::text(std::string_view s) {
  // The prefix counts bytes, not characters.
  varint(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Encoder::bytes(std::span<const uint8_t> b) {
  varint(b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

// A fixed-width field with no length prefix; Decoder::hash reads back exactly 32 bytes.
void Encoder::hash(const zembo_core::ChunkHash& h) { out_.insert(out_.end(), h.bytes.begin(), h.bytes.end()); }

void Encoder::chunk_ref(const zembo_core::ChunkRef& c) {
  hash(c.hash);
  varint(c.offset);
  varint(c.len);
}

// Records carry no tags, so this field order must match Decoder::manifest exactly; each optional
// is its tag, followed by the value only when the tag is 1.
void Encoder::manifest(const zembo_core::Manifest& m) {
  u8(m.version);
  text(m.key);
  varint(m.size);
  i64(m.mtime);
  option_tag(m.content_type.has_value());
  if (m.content_type) text(*m.content_type);
  option_tag(m.expires_at.has_value());
  if (m.expires_at) i64(*m.expires_at);
  count(m.chunks.size());
  for (const auto& c : m.chunks) chunk_ref(c);
}

Decoded<uint8_t> Decoder::u8() {
  if (remaining() < 1) return Err{DecodeError{DecodeError::Kind::UnexpectedEnd}};
  return in_[pos_++];
}

// max_last limits the final allowed byte so the value fits its width. For u16 the third byte holds
// bits 14 and up, and 0x03 allows only bits 14 and 15, so 0xFFFF (FF FF 03) is the largest. Any
// last byte with the continuation bit set exceeds max_last as well. Longer than needed forms such
// as 80 00 for zero are accepted.
Decoded<uint64_t> Decoder::varint(size_t max_bytes, uint8_t max_last) {
  uint64_t v = 0;
  for (size_t i = 0; i < max_bytes; ++i) {
    if (remaining() < 1) return Err{DecodeError{DecodeError::Kind::UnexpectedEnd}};
    uint8_t b = in_[pos_++];
    if (i + 1 == max_bytes && b > max_last) return Err{DecodeError{DecodeError::Kind::BadInteger}};
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  // Unreachable: the last allowed byte never carries the continuation bit past the check above.
  return Err{DecodeError{DecodeError::Kind::BadInteger}};
}

Decoded<uint16_t> Decoder::u16() {
  auto v = varint(3, 0x03);
  if (!v) return Err{v.error()};
  // The max_last limit makes this cast exact.
  return static_cast<uint16_t>(*v);
}

Decoded<uint32_t> Decoder::u32() {
  auto v = varint(5, 0x0F);
  if (!v) return Err{v.error()};
  return static_cast<uint32_t>(*v);
}

Decoded<uint64_t> Decoder::u64() { return varint(10, 0x01); }

Decoded<int64_t> Decoder::i64() {
  auto v = u64();
  if (!v) return Err{v.error()};
  uint64_t u = *v;
  // 0 - (u & 1) is all ones for odd u; for u = 3 the result is 1 ^ ~0 = -2.
  return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1)));
}

Decoded<std::string> Decoder::text() {
  auto n = u64();
  if (!n) return Err{n.error()};
  // The declared length is checked against the remaining input before subspan or any allocation,
  // so a huge length fails with UnexpectedEnd.
  if (*n > remaining()) return Err{DecodeError{DecodeError::Kind::UnexpectedEnd}};
  auto b = in_.subspan(pos_, *n);
  if (!valid_utf8(b)) return Err{DecodeError{DecodeError::Kind::BadUtf8}};
  pos_ += *n;
  return std::string(b.begin(), b.end());
}

Decoded<std::vector<uint8_t>> Decoder::bytes() {
  auto n = u64();
  if (!n) return Err{n.error()};
  if (*n > remaining()) return Err{DecodeError{DecodeError::Kind::UnexpectedEnd}};
  auto b = in_.subspan(pos_, *n);
  pos_ += *n;
  return std::vector<uint8_t>(b.begin(), b.end());
}

Decoded<uint64_t> Decoder::count() { return u64(); }

// With 100 bytes left and 34-byte items, a count of a billion reserves only 100 / 34 = 2 slots;
// max keeps the divisor from being 0. The caller's loop still reads count items and fails with the
// first item that does not fit.
size_t Decoder::reserve_hint(uint64_t count, size_t min_item_bytes) const {
  uint64_t fit = remaining() / std::max<size_t>(min_item_bytes, 1);
  return static_cast<size_t>(std::min(count, fit));
}

Decoded<bool> Decoder::option_tag() {
  auto t = u8();
  if (!t) return Err{t.error()};
  // Any tag other than 0 or 1 is refused, so each optional has only one encoding.
  if (*t > 1) return Err{DecodeError{DecodeError::Kind::BadOption}};
  return *t == 1;
}

Decoded<zembo_core::ChunkHash> Decoder::hash() {
  if (remaining() < 32) return Err{DecodeError{DecodeError::Kind::UnexpectedEnd}};
  zembo_core::ChunkHash h;
  std::copy_n(in_.begin() + pos_, 32, h.bytes.begin());
  pos_ += 32;
  return h;
}

Decoded<zembo_core::DurabilityClass> Decoder::durability() {
  // Read back as a u32 index; durability_from_index turns an index outside the enumeration into
  // BadValue.
  auto i = u32();
  if (!i) return Err{i.error()};
  auto c = zembo_core::durability_from_index(*i);
  if (!c) return Err{DecodeError{DecodeError::Kind::BadValue}};
  return *c;
}

Decoded<zembo_core::ChunkRef> Decoder::chunk_ref() {
  auto h = hash();
  if (!h) return Err{h.error()};
  auto off = u64();
  if (!off) return Err{off.error()};
  auto len = u64();
  if (!len) return Err{len.error()};
  return zembo_core::ChunkRef{*h, *off, *len};
}

Decoded<std::vector<std::string>> Decoder::texts() {
  auto n = count();
  if (!n) return Err{n.error()};
  std::vector<std::string> out;
  // The smallest text is one byte (a zero length), hence the item size of 1.
  out.reserve(reserve_hint(*n, 1));
  for (uint64_t i = 0; i < *n; ++i) {
    auto t = text();
    if (!t) return Err{t.error()};
    out.push_back(std::move(*t));
  }
  return out;
}

Decoded<std::optional<std::string>> Decoder::optional_text() {
  auto tag = option_tag();
  if (!tag) return Err{tag.error()};
  if (!*tag) return std::optional<std::string>{};
  auto t = text();
  if (!t) return Err{t.error()};
  return std::optional<std::string>(std::move(*t));
}

Decoded<zembo_core::Manifest> Decoder::manifest() {
  zembo_core::Manifest m;
  auto version = u8();
  if (!version) return Err{version.error()};
  m.version = *version;
  auto key = text();
  if (!key) return Err{key.error()};
  m.key = std::move(*key);
  auto size = u64();
  if (!size) return Err{size.error()};
  m.size = *size;
  auto mtime = i64();
  if (!mtime) return Err{mtime.error()};
  m.mtime = *mtime;
  auto ct = optional_text();
  if (!ct) return Err{ct.error()};
  m.content_type = std::move(*ct);
  auto exp_tag = option_tag();
  if (!exp_tag) return Err{exp_tag.error()};
  if (*exp_tag) {
    auto exp = i64();
    if (!exp) return Err{exp.error()};
    m.expires_at = *exp;
  }
  // The reservation is limited, but the loop still runs to the declared count and stops at the
  // first chunk_ref that runs out of input.
  auto n = count();
  if (!n) return Err{n.error()};
  m.chunks.reserve(reserve_hint(*n, 34));  // a ChunkRef takes 32 + 1 + 1 bytes at least
  for (uint64_t i = 0; i < *n; ++i) {
    auto c = chunk_ref();
    if (!c) return Err{c.error()};
    m.chunks.push_back(*c);
  }
  return m;
}

bool valid_utf8(std::span<const uint8_t> b) {
  size_t i = 0;
  const size_t n = b.size();
  while (i < n) {
    uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp, min;
    // 0xC0 and 0xC1 could only begin overlong two-byte forms, so the two-byte range starts at
    // 0xC2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // Lead bytes above 0xF4 would begin code points above U+10FFFF.
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the span is invalid.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // min rejects overlong three- and four-byte forms: E0 80 80 decodes to 0, below 0x800. The
    // range D800 to DFFF rejects UTF-16 surrogates such as ED A0 80, which gives 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace zembo_proto
