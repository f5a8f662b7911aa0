/*
 * Keeps a test peer's in-memory content store and builds its replies from it. Chunk bytes live
 * once per digest in chunks. announce parks a manifest in announced, and commit moves it into
 * objects only once all its chunks are held; put_object fills chunks and objects directly. Each
 * bending check calls Strike in a fixed order, and each call counts an event, so that order
 * decides which reply a counted fault lands on.
 */
#include "proto/testing/store.h"

#include <algorithm>
#include <limits>

#include "proto/frame.h"
#include "proto/wire.h"

namespace zembo_proto::testing {

using zembo_core::ChunkRef;

Message no_such_key() { return Error{404, "no such key"}; }

std::vector<uint8_t> half_frame(const Message& m) {
  const std::vector<uint8_t> body = encode_frame(m);
  // Example: a 10-byte body gives half 5 and a 9-byte result. It holds the size as four
  // low-byte-first bytes (0x0a, 0, 0, 0), then body bytes 0 to 4, so the length promises more than
  // follows.
  const size_t half = body.size() / 2;
  std::vector<uint8_t> part(4 + half);
  for (size_t i = 0; i < 4; ++i) part[i] = static_cast<uint8_t>(body.size() >> (8 * i));
  std::copy_n(body.begin(), half, part.begin() + 4);
  return part;
}

void TestStore::put_object(const std::string& key, const std::vector<uint8_t>& data, int64_t mtime) {
  Manifest m;
  m.key = key;
  m.size = data.size();
  m.mtime = mtime;
  m.chunks = zembo_core::chunks_from_bytes(data);
  for (const ChunkRef& c : m.chunks) {
    const auto* p = data.data() + c.offset;
    chunks[c.hash] = std::vector<uint8_t>(p, p + c.len);
  }
  objects[key] = std::move(m);
}

std::optional<std::vector<uint8_t>> TestStore::object_bytes(const std::string& key) const {
  auto it = objects.find(key);
  if (it == objects.end()) return std::nullopt;
  std::vector<uint8_t> out;
  for (const ChunkRef& c : it->second.chunks) {
    auto ch = chunks.find(c.hash);
    if (ch == chunks.end()) return std::nullopt;
    out.insert(out.end(), ch->second.begin(), ch->second.end());
  }
  return out;
}

Want TestStore::announce(const Manifest& m, const Strike& strike) {
  // This replaces any earlier announcement of the key, so only the latest one can be committed.
  announced[m.key] = m;
  const bool lose = strike(Fault::WantHeldChunks);
  Want want;
  for (const ChunkRef& c : m.chunks) {
    // The linear search keeps first-seen order and drops repeats. Under WantHeldChunks every
    // digest is wanted, held or not.
    if ((lose || !chunks.count(c.hash)) &&
        std::find(want.hashes.begin(), want.hashes.end(), c.hash) == want.hashes.end()) {
      want.hashes.push_back(c.hash);
    }
  }
  if (strike(Fault::WantUnknownDigest)) want.hashes.insert(want.hashes.begin(), foreign_digest());
  if (strike(Fault::WantDoubledDigest)) {
    std::vector<ChunkHash> twice;
    // Doubling comes after deduplication, so [a, b] becomes [a, a, b, b].
    for (const ChunkHash& h : want.hashes) twice.insert(twice.end(), {h, h});
    want.hashes = std::move(twice);
  }
  return want;
}

Message TestStore::commit(const std::string& key, DurabilityClass durability) {
  auto it = announced.find(key);
  if (it == announced.end()) return no_such_key();
  for (const ChunkRef& c : it->second.chunks) {
    if (!chunks.count(c.hash)) return Error{409, "chunks missing"};
  }
  objects[key] = std::move(it->second);
  announced.erase(it);
  return Ack{durability};
}

Message TestStore::manifest(const std::string& key, const Strike& strike) const {
  auto it = objects.find(key);
  if (it == objects.end()) return no_such_key();
  Manifest m = it->second;
  if (strike(Fault::ManifestNotContiguous) && m.chunks.size() > 1) m.chunks[1].offset += 1;
  if (strike(Fault::ManifestOverflow)) {
    // The extra chunk starts at m.size with length 2^64 - m.size, so its end wraps to exactly 0.
    // For 6 MiB that length is 18446744073703260160.
    m.chunks.push_back(ChunkRef{foreign_digest(), m.size, std::numeric_limits<uint64_t>::max() - m.size + 1});
  }
  if (strike(Fault::ManifestSizeMismatch)) m.size += 1;
  return ManifestOk{std::move(m)};
}

ListOk TestStore::list(const List& request, size_t page_size) const {
  ListOk page;
  auto it = request.cursor ? objects.upper_bound(*request.cursor) : objects.lower_bound(request.prefix);
  for (; it != objects.end() && it->first.compare(0, request.prefix.size(), request.prefix) == 0; ++it) {
    // A page size of 0 acts as 1. The cursor is set only when a further matching key follows a
    // full page. With keys a/1, a/2, a/3 and size 2, the first call gives a/1 and a/2 with cursor
    // a/2; the next starts after a/2 and gives a/3 with no cursor.
    if (page.keys.size() == std::max<size_t>(page_size, 1)) {
      page.cursor = page.keys.back();
      break;
    }
    page.keys.push_back(it->first);
  }
  return page;
}

std::vector<uint8_t> chunk_answer(const ChunkHash& hash, std::vector<uint8_t> data, const Strike& strike) {
  ChunkHash named = hash;
  uint64_t len = data.size();
  if (strike(Fault::HeaderOtherDigest)) named = foreign_digest();
  if (strike(Fault::HeaderOtherLength)) len -= 1;
  // This flips the lowest bit of the middle byte, which is index 2097152 of a 4 MiB chunk.
  if (strike(Fault::FlippedByte) && !data.empty()) data[data.size() / 2] ^= 0x01;
  const auto header = encode_chunk_header(named, len);
  data.insert(data.begin(), header.begin(), header.end());
  return data;
}

}  // namespace zembo_proto::testing
