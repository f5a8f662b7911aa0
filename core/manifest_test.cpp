#include "core/manifest.h"

#include <gtest/gtest.h>

#include <vector>

namespace zembo_core {
namespace {

TEST(ManifestError, Texts) {
  struct Case {
    ManifestError e;
    const char* text;
  } cases[] = {
      {ManifestError::size_mismatch(10, 9), "manifest size 10 does not match chunk lengths sum 9"},
      {ManifestError::not_contiguous(8, 4), "chunk at offset 8 is not contiguous (expected offset 4)"},
      {ManifestError::length_overflow(), "chunk lengths overflow u64 (hostile manifest)"},
      {ManifestError::hash_mismatch(4194304), "chunk hash mismatch at offset 4194304"},
      {ManifestError::size_mismatch(UINT64_MAX, 0), "manifest size 18446744073709551615 does not match chunk lengths sum 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

ChunkRef ref(uint64_t offset, uint64_t len) { return ChunkRef{ChunkHash{}, offset, len}; }

TEST(CheckManifest, FirstViolationInWalkOrder) {
  const uint64_t M = CHUNK_SIZE;
  struct Case {
    const char* name;
    uint64_t size;
    std::vector<ChunkRef> chunks;
    std::optional<ManifestError> want;
  } cases[] = {
      {"empty", 0, {}, std::nullopt},
      {"empty with size", 1, {}, ManifestError::size_mismatch(1, 0)},
      {"two chunks", M + 1, {ref(0, M), ref(M, 1)}, std::nullopt},
      {"gap", 2 * M + 1, {ref(0, M), ref(M + 1, M)}, ManifestError::not_contiguous(M + 1, M)},
      {"first not at zero", 5, {ref(1, 5)}, ManifestError::not_contiguous(1, 0)},
      {"size one short", M, {ref(0, M), ref(M, 1)}, ManifestError::size_mismatch(M, M + 1)},
      {"size one over", M + 2, {ref(0, M), ref(M, 1)}, ManifestError::size_mismatch(M + 2, M + 1)},
      {"overflow", 0, {ref(0, UINT64_MAX), ref(UINT64_MAX, 1)}, ManifestError::length_overflow()},
      {"sum exactly 2^64-1", UINT64_MAX, {ref(0, UINT64_MAX - 1), ref(UINT64_MAX - 1, 1)}, std::nullopt},
      // contiguity is checked before the sum of the same chunk
      {"gap before overflow", 0, {ref(0, UINT64_MAX), ref(5, 1)}, ManifestError::not_contiguous(5, UINT64_MAX)},
      // a contiguity fault is reported even when the size would also be wrong
      {"gap before size", 99, {ref(0, 4), ref(8, 4)}, ManifestError::not_contiguous(8, 4)},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.size = c.size;
    m.chunks = c.chunks;
    auto r = check_manifest(m);
    if (!c.want) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name << ": " << r.error().to_string();
    }
  }
}

TEST(ChunksFromBytes, CutsAtChunkSize) {
  struct Case {
    size_t size;
    std::vector<std::pair<uint64_t, uint64_t>> cuts;  // offset, len
  } cases[] = {
      {0, {}},
      {1, {{0, 1}}},
      {CHUNK_SIZE, {{0, CHUNK_SIZE}}},
      {CHUNK_SIZE + 1, {{0, CHUNK_SIZE}, {CHUNK_SIZE, 1}}},
      {2 * CHUNK_SIZE, {{0, CHUNK_SIZE}, {CHUNK_SIZE, CHUNK_SIZE}}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> data(c.size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 22));
    auto chunks = chunks_from_bytes(data);
    ASSERT_EQ(chunks.size(), c.cuts.size()) << c.size;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].offset, c.cuts[i].first);
      EXPECT_EQ(chunks[i].len, c.cuts[i].second);
      EXPECT_EQ(chunks[i].hash, hash_chunk(std::span(data).subspan(chunks[i].offset, chunks[i].len)));
    }
  }
}

TEST(ManifestDebug, Notation) {
  Manifest m;
  m.key = "a/\"b\"";
  m.size = 3;
  m.mtime = -7;
  m.chunks = {ChunkRef{ChunkHash{}, 0, 3}};
  const std::string zeros(64, '0');
  EXPECT_EQ(m.debug_string(),
            "Manifest { version: 0, key: \"a/\\\"b\\\"\", size: 3, mtime: -7, content_type: None, expires_at: None, "
            "chunks: [ChunkRef { hash: ChunkHash(" + zeros + "), offset: 0, len: 3 }] }");
  m.content_type = "text/plain";
  m.expires_at = 1700000000;
  m.chunks.clear();
  EXPECT_EQ(m.debug_string(),
            "Manifest { version: 0, key: \"a/\\\"b\\\"\", size: 3, mtime: -7, content_type: Some(\"text/plain\"), "
            "expires_at: Some(1700000000), chunks: [] }");
}

}  // namespace
}  // namespace zembo_core
