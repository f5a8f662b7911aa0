#include "core/chunk.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/durability.h"

namespace zembo_core {
namespace {

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ChunkHash, KnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    ChunkHash h = hash_chunk(as_bytes(c.input));
    EXPECT_EQ(h.to_hex(), c.hex) << c.input;
    EXPECT_EQ(h.debug_string(), "ChunkHash(" + c.hex + ")");
    std::ostringstream shown;
    shown << h;
    EXPECT_EQ(shown.str(), c.hex) << "display form is the text form";
  }
}

TEST(ChunkHash, FullChunkOfZerosMatchesReference) {
  std::vector<uint8_t> zeros(CHUNK_SIZE, 0);
  // Reference value of SHA-256 over 4 MiB of zero bytes.
  EXPECT_EQ(hash_chunk(zeros).to_hex(), "bb9f8df61474d25e71fa00722318cd387396ca1736605e1248821cc0de3d3af8");
}

TEST(ChunkHash, TextFormIsLowercaseZeroPadded) {
  ChunkHash h;
  for (size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<uint8_t>(i * 8 + (i % 3 == 0 ? 0x0A : 0x05));
  h.bytes[0] = 0x00;
  h.bytes[31] = 0xFF;
  std::string hex = h.to_hex();
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 2), "00");
  EXPECT_EQ(hex.substr(62), "ff");
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(VerifyChunk, SingleBitFlipsAreRejected) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ChunkHash h = hash_chunk(data);
  EXPECT_TRUE(verify_chunk(h, data));
  for (size_t pos : {size_t{0}, size_t{500}, size_t{999}}) {
    auto flipped = data;
    flipped[pos] ^= 0x01;
    EXPECT_FALSE(verify_chunk(h, flipped)) << "data bit at " << pos;
  }
  for (size_t pos : {size_t{0}, size_t{31}}) {
    ChunkHash wrong = h;
    wrong.bytes[pos] ^= 0x80;
    EXPECT_FALSE(verify_chunk(wrong, data)) << "hash bit at " << pos;
  }
}

TEST(ChunkHasher, AnySplitGivesTheDigestOfTheWhole) {
  std::vector<uint8_t> data(3 * 65536 + 17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  const ChunkHash whole = hash_chunk(data);
  ChunkHasher hasher;
  for (size_t step : {size_t{1}, size_t{63}, size_t{64}, size_t{65536}, data.size()}) {
    std::span<const uint8_t> rest(data);
    while (!rest.empty()) {
      const size_t n = std::min(step, rest.size());
      hasher.update(rest.first(n));
      rest = rest.subspan(n);
    }
    // finish() starts over, so the same hasher serves every split.
    EXPECT_EQ(hasher.finish(), whole) << "pieces of " << step;
  }
  EXPECT_EQ(hasher.finish(), hash_chunk({}));
  hasher.update(as_bytes("abc"));
  ChunkHasher moved = std::move(hasher);
  EXPECT_EQ(moved.finish().to_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ChunkHash, UsableAsHashKey) {
  std::unordered_set<ChunkHash> set;
  set.insert(hash_chunk(as_bytes("a")));
  set.insert(hash_chunk(as_bytes("b")));
  set.insert(hash_chunk(as_bytes("a")));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(hash_chunk(as_bytes("b"))));
}

TEST(DurabilityClass, Forms) {
  struct Case {
    DurabilityClass c;
    const char* text;
    const char* debug;
  } cases[] = {
      {DurabilityClass::Cached, "cached", "Cached"},
      {DurabilityClass::RamReplicated, "ram-replicated", "RamReplicated"},
      {DurabilityClass::Wal, "wal", "Wal"},
      {DurabilityClass::Durable, "durable", "Durable"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(to_text(cases[i].c), cases[i].text);
    EXPECT_EQ(debug_string(cases[i].c), cases[i].debug);
    EXPECT_EQ(durability_from_index(i), cases[i].c);
    std::ostringstream shown;
    shown << cases[i].c;
    EXPECT_EQ(shown.str(), cases[i].text) << "display form is the text form";
  }
  EXPECT_EQ(durability_from_index(4), std::nullopt);
  EXPECT_EQ(durability_from_index(UINT64_MAX), std::nullopt);
}

}  // namespace
}  // namespace zembo_core
