/*
 * Tests the header layout byte by byte and the order of decode_chunk_header's checks, using a
 * helper that encodes a known hash and then overwrites the version and cuts or pads the bytes.
 */
#include "proto/wire.h"

#include <gtest/gtest.h>

#include "proto/encoding_test_util.h"

namespace zembo_proto {
namespace {

using testing::hex;

// The hash bytes run from 0xA0 to 0xBF, which the accepted cases check; a size below 41 cuts the
// header short and a size above 41 pads it with 0xEE bytes.
std::vector<uint8_t> header(uint8_t version, uint64_t len, size_t size = CHUNK_HEADER_LEN) {
  zembo_core::ChunkHash h;
  for (size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  auto a = encode_chunk_header(h, len);
  std::vector<uint8_t> v(a.begin(), a.end());
  v[0] = version;
  v.resize(size, 0xEE);
  return v;
}

TEST(ChunkHeader, LayoutIsVersionHashLittleEndianLength) {
  zembo_core::ChunkHash h;
  h.bytes.fill(0x11);
  auto a = encode_chunk_header(h, 0x0102030405060708);
  // After the version byte and the 32 hash bytes, the length bytes run from lowest to highest,
  // ending with 01.
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end()), hex("00 11 x32 08 07 06 05 04 03 02 01"));
  auto big = encode_chunk_header(h, UINT64_MAX);  // the encoder does not check the length
  EXPECT_EQ(big[40], 0xFF);
}

// Pairs of faults show precedence: a 40-byte buffer with a bad version still reads as truncated,
// and version 1 with an oversize length reports the version.
TEST(ChunkHeader, ChecksInOrder) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> len;  // accepted with this length
    const char* text = "";
  } cases[] = {
      {"empty", {}, std::nullopt, "truncated header"},
      {"40 bytes", header(0, 1, 40), std::nullopt, "truncated header"},
      {"40 bytes, bad version", header(1, 1, 40), std::nullopt, "truncated header"},
      {"version 1", header(1, 1), std::nullopt, "unsupported protocol version 1"},
      {"version 1 and too long", header(1, 4194305), std::nullopt, "unsupported protocol version 1"},
      {"4194305", header(0, 4194305), std::nullopt, "declared length 4194305 exceeds limit"},
      {"u64 max", header(0, UINT64_MAX), std::nullopt, "declared length 18446744073709551615 exceeds limit"},
      {"4194304", header(0, 4194304), 4194304},
      {"zero", header(0, 0), 0},
      {"extra bytes ignored", header(0, 7, 100), 7},
  };
  // A case with len set must decode to that length and the helper's hash; any other case must fail
  // with exactly its text.
  for (const auto& c : cases) {
    auto r = decode_chunk_header(c.bytes);
    if (c.len) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->second, *c.len) << c.name;
      EXPECT_EQ(r->first.bytes[0], 0xA0) << c.name;
      EXPECT_EQ(r->first.bytes[31], 0xBF) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace zembo_proto
