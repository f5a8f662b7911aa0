/*
 * Tests the wire encoding in both directions. Encoder output is checked for unsigned varints and
 * for zigzag signed 64-bit values, which are also decoded back. Decoder input is checked for
 * varint width limits, and for texts, bytes, options, lists, manifests, hashes and durability
 * values. Also covered are reserve_hint's cap and DecodeError's texts. Each case runs on a fresh
 * Encoder or Decoder over bytes built by hex(), so cases share no state.
 */
#include "proto/encoding.h"

#include <gtest/gtest.h>

#include "proto/encoding_test_util.h"

namespace zembo_proto {
namespace {

using testing::hex;
using zembo_core::Err;
using Kind = DecodeError::Kind;

// Each byte carries seven bits, lowest group first, with the high bit set on every byte but the
// last: 300 is 0b10_0101100, giving 0x2C|0x80 = AC and then 02.
TEST(Encoding, VarintsUseTheFewestBytes) {
  struct Case {
    uint64_t v;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {16383, "FF 7F"},
      {16384, "80 80 01"},
      {65535, "FF FF 03"},
      {UINT32_MAX, "FF FF FF FF 0F"},
      {UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    Encoder(out).varint(c.v);
    EXPECT_EQ(out, hex(c.bytes)) << c.v;
  }
}

// Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3, so small values of either sign stay short: 63 becomes
// 126 (7E), -64 becomes 127 (7F), and 64 becomes 128, which needs two bytes.
TEST(Encoding, ZigzagI64) {
  struct Case {
    int64_t v;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {-2, "03"},
      {63, "7E"},
      {-64, "7F"},
      {64, "80 01"},
      {INT64_MAX, "FE FF FF FF FF FF FF FF FF 01"},
      {INT64_MIN, "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    Encoder(out).i64(c.v);
    EXPECT_EQ(out, hex(c.bytes)) << c.v;
    Decoder d(out);
    auto back = d.i64();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.v);
  }
}

// Decodes `bytes` as one varint of the given width: the value, or the error kind.
struct VarintCase {
  // Selects u16, u32 or u64 in the loop below; any width other than 16 or 32 decodes as u64.
  int width;  // 16, 32 or 64
  const char* bytes;
  std::optional<uint64_t> value;
  // The kind expected when value is empty; it defaults to BadInteger, so only the UnexpectedEnd
  // cases name it.
  Kind error = Kind::BadInteger;
};

// A width of w bits accepts at most ceil(w/7) bytes (3, 5 or 10), even when the extra bytes are
// zero, and it rejects any bit above w. "FF FF 03" is 65535, while "FF FF 04" sets bit 16.
TEST(Decoding, VarintWidthLimits) {
  VarintCase cases[] = {
      {16, "00", 0},
      {16, "AC 02", 300},
      {16, "FF FF 03", 65535},
      {16, "FF FF 04", std::nullopt},  // bits beyond 16
      {16, "80 80 80", std::nullopt},  // no end within 3 bytes
      {16, "80 80 00", 0},             // more bytes than needed, within the limit
      {16, "FF FF", std::nullopt, Kind::UnexpectedEnd},
      {16, "", std::nullopt, Kind::UnexpectedEnd},
      {32, "FF FF FF FF 0F", UINT32_MAX},
      {32, "FF FF FF FF 10", std::nullopt},
      {32, "80 80 80 80 80 00", std::nullopt},
      {32, "80 80 80 80 00", 0},
      {64, "FF FF FF FF FF FF FF FF FF 01", UINT64_MAX},
      {64, "FF FF FF FF FF FF FF FF FF 02", std::nullopt},
      {64, "80 80 80 80 80 80 80 80 80 80", std::nullopt},
      {64, "80 80 80 80 80 80 80 80 80 00", 0},
      {64, "80 80 80 80 80 80 80 80 80", std::nullopt, Kind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    Decoder d(bytes);
    // r starts as an error only so that it has a value; every branch below replaces it.
    Decoded<uint64_t> r = Err{DecodeError{Kind::BadValue}};
    if (c.width == 16) {
      auto v = d.u16();
      // The u16 and u32 results are widened into Decoded<uint64_t> with their error kept, so one
      // comparison serves all widths.
      r = v ? Decoded<uint64_t>(*v) : Decoded<uint64_t>(Err{v.error()});
    } else if (c.width == 32) {
      auto v = d.u32();
      r = v ? Decoded<uint64_t>(*v) : Decoded<uint64_t>(Err{v.error()});
    } else {
      r = d.u64();
    }
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.width << ": " << c.bytes;
      EXPECT_EQ(*r, *c.value) << c.width << ": " << c.bytes;
    } else {
      ASSERT_FALSE(r.ok()) << c.width << ": " << c.bytes;
      EXPECT_EQ(r.error().kind, c.error) << c.width << ": " << c.bytes;
    }
  }
}

// what picks the decoder method and error holds the expected kind. "AB x31" is 31 copies of AB,
// too few for a hash.
TEST(Decoding, TextsBytesOptionsAndCounts) {
  struct Case {
    const char* what;
    const char* bytes;
    std::optional<Kind> error;
  } cases[] = {
      {"text", "03 61 62 63", std::nullopt},
      {"text", "00", std::nullopt},
      {"text", "04 61 62 63", Kind::UnexpectedEnd},                         // count beyond the input
      {"text", "FF FF FF FF FF FF FF FF FF 01", Kind::UnexpectedEnd},       // a huge count allocates nothing
      {"text", "02 C3 28", Kind::BadUtf8},                                  // broken sequence
      {"text", "02 C0 80", Kind::BadUtf8},                                  // overlong NUL
      {"text", "03 ED A0 80", Kind::BadUtf8},                               // surrogate
      {"text", "04 F4 90 80 80", Kind::BadUtf8},                            // above U+10FFFF
      {"text", "04 F0 9F 98 80", std::nullopt},                             // emoji
      {"bytes", "02 FF 00", std::nullopt},                                  // any bytes
      {"bytes", "03 FF 00", Kind::UnexpectedEnd},
      {"option", "00", std::nullopt},
      {"option", "01 01 61", std::nullopt},
      {"option", "02 01 61", Kind::BadOption},
      {"option", "", Kind::UnexpectedEnd},
      {"texts", "FF FF FF FF FF FF FF 7F 00", Kind::UnexpectedEnd},  // count far beyond what the bytes hold
      {"texts", "02 01 61 00", std::nullopt},
      {"manifest", "00 01 6B 00 00 00 00 FF FF FF FF 0F", Kind::UnexpectedEnd},
      {"hash", "AB x31", Kind::UnexpectedEnd},
      {"durability", "04", Kind::BadValue},
      {"durability", "03", std::nullopt},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    Decoder d(bytes);
    std::optional<DecodeError> err;
    // A generic lambda, so it accepts the result of any decoder method; each case makes exactly
    // one call.
    auto check = [&](const auto& r) {
      if (!r) err = r.error();
    };
    std::string w = c.what;
    if (w == "text") check(d.text());
    if (w == "bytes") check(d.bytes());
    if (w == "option") check(d.optional_text());
    if (w == "texts") check(d.texts());
    if (w == "manifest") check(d.manifest());
    if (w == "hash") check(d.hash());
    if (w == "durability") check(d.durability());
    if (c.error) {
      ASSERT_TRUE(err.has_value()) << c.what << ": " << c.bytes;
      EXPECT_EQ(err->kind, *c.error) << c.what << ": " << c.bytes;
    } else {
      EXPECT_FALSE(err.has_value()) << c.what << ": " << c.bytes;
      // A success must also consume every input byte, so a decoder that stops short of a case's
      // data fails here.
      EXPECT_EQ(d.remaining(), 0u) << c.what << ": " << c.bytes;
    }
  }
}

// reserve_hint(count, size) caps count at what the remaining bytes could hold. With 100 bytes,
// size 1 gives 100 and size 34 gives 100/34 = 2. A smaller count such as 3 passes unchanged, and
// size 0 yields the remaining byte count.
TEST(Decoding, ReserveNeverExceedsWhatTheRemainingBytesHold) {
  auto bytes = hex("00 x100");
  Decoder d(bytes);
  EXPECT_EQ(d.reserve_hint(UINT64_MAX, 1), 100u);
  EXPECT_EQ(d.reserve_hint(UINT64_MAX, 34), 2u);
  EXPECT_EQ(d.reserve_hint(3, 1), 3u);
  EXPECT_EQ(d.reserve_hint(UINT64_MAX, 0), 100u);
}

// Only the first three texts are pinned exactly; the other two are checked only for mentioning
// "varint" or for being non-empty.
TEST(DecodeError, Texts) {
  EXPECT_EQ(DecodeError{Kind::UnexpectedEnd}.to_string(), "Hit the end of buffer, expected more data");
  EXPECT_EQ(DecodeError{Kind::BadUtf8}.to_string(), "Tried to parse invalid utf-8");
  EXPECT_EQ(DecodeError{Kind::BadOption}.to_string(), "Found an Option discriminant that wasn't 0 or 1");
  EXPECT_NE(DecodeError{Kind::BadInteger}.to_string().find("varint"), std::string::npos);
  EXPECT_FALSE(DecodeError{Kind::BadValue}.to_string().empty());
}

}  // namespace
}  // namespace zembo_proto
