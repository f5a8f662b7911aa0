/*
 * Checks decode_frame against hand-written bodies. Each failing body must produce the exact
 * FrameError text. Each accepted body must decode to the expected message, including bodies with
 * trailing bytes and varints longer than needed.
 */
#include "proto/frame.h"

#include <gtest/gtest.h>

#include "proto/encoding_test_util.h"

namespace zembo_proto {
namespace {

using testing::hex;

TEST(DecodeFrame, FaultTexts) {
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      {"", "empty frame"},
      {"01", "unsupported protocol version 1"},
      {"FF 06 02", "unsupported protocol version 255"},
      {"00", "malformed frame body: Hit the end of buffer, expected more data"},
      {"00 0D 00 02", "malformed frame body: Found an Option discriminant that wasn't 0 or 1"},
      {"00 0B 02 C3 28", "malformed frame body: Tried to parse invalid utf-8"},
      {"00 0B 05 61", "malformed frame body: Hit the end of buffer, expected more data"},
      {"00 0F FF FF 04 00", "malformed frame body: Found a varint that did not end within the width of its integer"},
      {"00 80 80 80 80 10", "malformed frame body: Found a varint that did not end within the width of its integer"},
      {"00 16", "malformed frame body: The input does not decode as a valid value"},     // variant 22
      {"00 FF FF FF FF 0F", "malformed frame body: The input does not decode as a valid value"},
      {"00 06 04", "malformed frame body: The input does not decode as a valid value"},  // class 4
      {"00 03 FF FF FF FF FF FF FF FF FF 01 AB", "malformed frame body: Hit the end of buffer, expected more data"},
  };
  // hex turns the spaced hex text into bytes, and each failure prints the body so the failing case
  // is named.
  for (const auto& c : cases) {
    auto r = decode_frame(hex(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().to_string(), c.text) << c.body;
  }
}

// Worked: in "00 86 00 02" the index bytes 86 00 give 6 + 0·128 = 6, so Ack, and 02 is its class.
// In "00 0F AC 02 00 00", AC 02 gives 44 + 2·128 = 300, the next 00 is the empty message, and the
// last 00 is ignored.
TEST(DecodeFrame, AcceptsTrailingBytesAndLongerVarints) {
  struct Case {
    const char* body;
    Message want;
  } cases[] = {
      {"00 06 02 FF FF FF", Ack{DurabilityClass::Wal}},
      {"00 86 00 02", Ack{DurabilityClass::Wal}},        // variant index in two bytes
      {"00 06 83 80 00", Ack{DurabilityClass::Durable}},  // class in three bytes
      {"00 0F AC 02 00 00", Error{300, ""}},
  };
  for (const auto& c : cases) {
    auto r = decode_frame(hex(c.body));
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.body;
  }
}

}  // namespace
}  // namespace zembo_proto
