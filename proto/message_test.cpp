/*
 * Checks every Message alternative end to end. every_variant gives one value per wire index with
 * its expected debug text. The round-trip test frames each value, checks the version and index
 * bytes, decodes it back, and cuts it short at each length. Further tests pin exact bytes for
 * selected messages and tie message_name and the debug prefix to the variant order.
 */
#include "proto/message.h"

#include <gtest/gtest.h>

#include "proto/frame.h"
#include "proto/encoding_test_util.h"

namespace zembo_proto {
namespace {

using testing::hex;
using testing::to_hex;
using zembo_core::ChunkRef;

// Bytes 0 to 31 in order, whose debug form is the hex text H.
ChunkHash counting_hash() {
  ChunkHash h;
  for (size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<uint8_t>(i);
  return h;
}
const std::string H = "ChunkHash(000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f)";

// Two chunks that tile the object: 4194304 bytes at offset 0, then 1 byte at offset 4194304, for a
// size of 4194305.
Manifest plain_manifest() {
  Manifest m;
  m.key = "docs/a.txt";
  m.size = 4194305;
  m.mtime = 1700000000;
  m.chunks = {ChunkRef{counting_hash(), 0, 4194304}, ChunkRef{ChunkHash{}, 4194304, 1}};
  return m;
}
const std::string PLAIN_MANIFEST =
    "Manifest { version: 0, key: \"docs/a.txt\", size: 4194305, mtime: 1700000000, content_type: None, "
    "expires_at: None, chunks: [ChunkRef { hash: " + H + ", offset: 0, len: 4194304 }, ChunkRef { hash: ChunkHash(" +
    std::string(64, '0') + "), offset: 4194304, len: 1 }] }";

// Covers what plain_manifest leaves at defaults: a nonzero version, a negative mtime and expiry, a
// content type with quotes that the debug form must escape, and no chunks.
Manifest server_manifest() {
  Manifest m;
  m.version = 3;
  m.key = "dir/";
  m.mtime = -1;
  m.content_type = "text/plain; charset=\"utf-8\"";
  m.expires_at = -2;
  return m;
}
const std::string SERVER_MANIFEST =
    "Manifest { version: 3, key: \"dir/\", size: 0, mtime: -1, content_type: Some(\"text/plain; charset=\\\"utf-8\\\"\"), "
    "expires_at: Some(-2), chunks: [] }";

// Pairs a message with its exact expected debug_string.
struct VariantCase {
  Message message;
  std::string debug;
};

// One case per variant, in wire index order.
std::vector<VariantCase> every_variant() {
  // Values sit at their edges where a field has one: empty and filled capabilities, parallelism
  // 65535, UINT64_MAX size, INT64_MIN mtime, and texts with a newline, tab or backslash that the
  // debug form escapes.
  return {
      {Hello{0, {"zembo/0", "x"}, 8, {1, 2, 255}},
       R"(Hello { version: 0, capabilities: ["zembo/0", "x"], parallelism: 8, auth: [1, 2, 255] })"},
      {HelloAck{1, {}, 65535}, R"(HelloAck { version: 1, capabilities: [], parallelism: 65535 })"},
      {PutManifest{plain_manifest()}, "PutManifest { manifest: " + PLAIN_MANIFEST + " }"},
      {Want{{counting_hash(), ChunkHash{}}},
       "Want { hashes: [" + H + ", ChunkHash(" + std::string(64, '0') + ")] }"},
      {ChunkAck{counting_hash(), DurabilityClass::RamReplicated},
       "ChunkAck { hash: " + H + ", class: RamReplicated }"},
      {CommitManifest{"k", DurabilityClass::Cached}, R"(CommitManifest { key: "k", required: Cached })"},
      {Ack{DurabilityClass::Durable}, "Ack { class: Durable }"},
      {GetManifest{"a b/c"}, R"(GetManifest { key: "a b/c" })"},
      {ManifestOk{server_manifest()}, "ManifestOk { manifest: " + SERVER_MANIFEST + " }"},
      {ChunkGet{counting_hash()}, "ChunkGet { hash: " + H + " }"},
      {DeleteManifest{"old/"}, R"(DeleteManifest { key: "old/" })"},
      {Stat{"k\n"}, R"(Stat { key: "k\n" })"},
      {StatOk{UINT64_MAX, INT64_MIN, DurabilityClass::Wal},
       "StatOk { size: 18446744073709551615, mtime: -9223372036854775808, class: Wal }"},
      {List{"home/", std::nullopt}, R"(List { prefix: "home/", cursor: None })"},
      {ListOk{{"a", "b/"}, "b/"}, R"(ListOk { keys: ["a", "b/"], cursor: Some("b/") })"},
      {Error{404, "not found"}, R"(Error { code: 404, message: "not found" })"},
      {MakeLink{"f.pdf", 604800}, R"(MakeLink { key: "f.pdf", ttl_secs: 604800 })"},
      {LinkOk{"https://x/y", 1700604800}, R"(LinkOk { url: "https://x/y", expires_at: 1700604800 })"},
      {AdminRpc{"list_users", "{}"}, R"(AdminRpc { op: "list_users", json: "{}" })"},
      {AdminReply{"[]"}, R"(AdminReply { json: "[]" })"},
      {SelfRpc{"set_password", R"({"password":"a\b"})"},
       R"(SelfRpc { op: "set_password", json: "{\"password\":\"a\\b\"}" })"},
      {SelfReply{"\t"}, R"(SelfReply { json: "\t" })"},
  };
}

TEST(Message, EveryVariantRoundTripsAndShowsItsDebugForm) {
  auto cases = every_variant();
  ASSERT_EQ(cases.size(), std::variant_size_v<Message>);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(c.message.index(), i);
    EXPECT_EQ(debug_string(c.message), c.debug);
    auto body = encode_frame(c.message);
    // At least the version byte and a one-byte index; every index is below 128, so its varint is
    // the single byte i.
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body[0], 0x00);
    EXPECT_EQ(body[1], i) << "variant index is the second byte";
    auto back = decode_frame(body);
    ASSERT_TRUE(back.ok()) << c.debug << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.message) << c.debug;
    // Every proper prefix of the body is cut short somewhere inside the message.
    for (size_t n = 1; n < body.size(); ++n) {
      // Starting at 1 skips the empty body, which gives the separate empty-frame error; n = 1
      // leaves only the version, so reading the index already runs out.
      auto cut = decode_frame(std::span(body).first(n));
      ASSERT_FALSE(cut.ok()) << c.debug << " cut at " << n;
      EXPECT_EQ(cut.error().to_string(), "malformed frame body: Hit the end of buffer, expected more data");
    }
  }
}

// Worked: Error{300, "x"} is version 00, index 0F = 15, varint AC 02 = 44 + 2·128 = 300, then
// length 01 and byte 78. Zigzag maps INT64_MIN to all ones, so LinkOk's expiry and MakeLink's
// UINT64_MAX ttl share the bytes FF×9 01.
TEST(Message, ByteExactEncodings) {
  ChunkHash ab;
  ab.bytes.fill(0xAB);
  Manifest one;
  one.key = "k";
  one.size = 1;
  one.mtime = 2;
  one.chunks = {ChunkRef{ChunkHash{}, 0, 1}};
  struct Case {
    Message m;
    const char* body;
  } cases[] = {
      {Ack{DurabilityClass::Wal}, "00 06 02"},
      {Ack{DurabilityClass::Durable}, "00 06 03"},
      {Stat{"k"}, "00 0B 01 6B"},
      {Error{300, "x"}, "00 0F AC 02 01 78"},
      {StatOk{0, -1, DurabilityClass::Cached}, "00 0C 00 01 00"},
      {LinkOk{"", INT64_MIN}, "00 11 00 FF FF FF FF FF FF FF FF FF 01"},
      {MakeLink{"", UINT64_MAX}, "00 10 00 FF FF FF FF FF FF FF FF FF 01"},
      {List{"", std::nullopt}, "00 0D 00 00"},
      {List{"", "a"}, "00 0D 00 01 01 61"},
      {ListOk{{"a", ""}, std::nullopt}, "00 0E 02 01 61 00 00"},
      {Hello{1, {}, 300, {}}, "00 00 01 00 AC 02 00"},
      {HelloAck{0, {"ab"}, 4}, "00 01 00 01 02 61 62 04"},
      {Want{}, "00 03 00"},
      {ChunkAck{ab, DurabilityClass::Wal}, "00 04 AB x32 02"},
      {ChunkGet{ab}, "00 09 AB x32"},
      {CommitManifest{"k", DurabilityClass::Cached}, "00 05 01 6B 00"},
      // version, key, size, mtime (zigzag 2 = 04), no content type, no expiry, one ChunkRef
      {PutManifest{one}, "00 02 00 01 6B 01 04 00 00 01 00 x32 00 01"},
      {AdminReply{"{}"}, "00 13 02 7B 7D"},
      {SelfRpc{"a", "b"}, "00 14 01 61 01 62"},
  };
  // Both sides go through to_hex, so a mismatch prints two readable hex strings.
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encode_frame(c.m)), to_hex(hex(c.body))) << debug_string(c.m);
  }
}

TEST(Message, NamesFollowTheVariantOrder) {
  auto cases = every_variant();
  const char* names[] = {"Hello",      "HelloAck", "PutManifest", "Want",    "ChunkAck", "CommitManifest",
                         "Ack",        "GetManifest", "ManifestOk", "ChunkGet", "DeleteManifest", "Stat",
                         "StatOk",     "List",     "ListOk",      "Error",   "MakeLink", "LinkOk",
                         "AdminRpc",   "AdminReply", "SelfRpc",   "SelfReply"};
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_STREQ(message_name(cases[i].message), names[i]);
    // rfind at position 0 checks that the debug text starts with the name followed by " { ".
    EXPECT_EQ(debug_string(cases[i].message).rfind(std::string(names[i]) + " { ", 0), 0u);
  }
}

}  // namespace
}  // namespace zembo_proto
