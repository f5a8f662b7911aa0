/*
 * Tests of the devserver's Storage. Each test either uses the fixture's store (sync on, two keys
 * per list page) or opens its own store in another scratch directory with sync off. It drives the
 * store through its public calls and checks the answers, and where the on-disk form matters it
 * also checks the files under the directory (manifests.log, meta.json). Several tests close the
 * store, alter or damage a file, and reopen it to check what replay keeps, drops or refuses. The
 * fixture helpers put chunks before committing with those chunks as proven, and follow list
 * cursors until none is left.
 */
#include "devserver/storage.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

#include "devserver/test_support.h"

namespace zembo_devserver {
namespace {

using zembo_core::ChunkHash;
using zembo_core::DurabilityClass;
using zembo_core::Manifest;

// Gives deterministic bytes (seed + 7·i, mod 256), so two seeds give different contents and thus
// different digests for the same length; e.g. seed 1 starts 1, 8, 15.
std::vector<uint8_t> filled(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Offsets are the running size before each chunk is added, so {a(10), b(20), a(10)} gives offsets
// 0, 10, 30 and size 40; an empty list gives an empty object of size 0.
Manifest manifest_of(const std::string& key, const std::vector<std::vector<uint8_t>>& chunks, int64_t mtime = 42) {
  Manifest m;
  m.key = key;
  m.mtime = mtime;
  for (const auto& c : chunks) {
    m.chunks.push_back({zembo_core::hash_chunk(c), m.size, c.size()});
    m.size += c.size();
  }
  return m;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // The old store is reset before the new open because the directory is refused as "in use" while
  // another store holds it; the small default page size makes paging show up with only a few keys.
  void reopen(size_t page_size = 2) {
    storage.reset();
    auto opened = Storage::open(dir.path(), StorageOptions{.sync = true, .list_page_size = page_size});
    ASSERT_TRUE(opened.ok()) << opened.error();
    storage = std::move(opened).value();
  }
  // Passing the chunks as proven lets the commit succeed even for an account that holds none of
  // them yet; a chunk listed twice is simply put again, which succeeds without writing.
  void store(const Manifest& m, const std::vector<std::vector<uint8_t>>& chunks) {
    ChunkSet proven;
    for (const auto& c : chunks) {
      ASSERT_TRUE(storage->put_chunk(zembo_core::hash_chunk(c), c).ok());
      proven.insert(zembo_core::hash_chunk(c));
    }
    ASSERT_TRUE(storage->commit(m, proven).ok());
  }
  // The cap of 100 calls turns a cursor that never runs out into a failed test instead of a hang;
  // `pages` counts every call, including the last one, which returns no cursor.
  std::vector<std::string> list_all(const std::string& prefix, size_t* pages = nullptr) {
    std::vector<std::string> keys;
    std::optional<std::string> cursor;
    size_t n = 0;
    do {
      ListPage page = storage->list(prefix, cursor);
      EXPECT_LE(page.keys.size(), storage->list_page_size());
      keys.insert(keys.end(), page.keys.begin(), page.keys.end());
      cursor = page.cursor;
      ++n;
    } while (cursor && n < 100);
    if (pages) *pages = n;
    return keys;
  }
  ScratchDir dir;
  std::unique_ptr<Storage> storage;
};

// Cases run in order against one store, so "the same chunk again" and the refused cases see the
// chunks stored by the first two.
TEST_F(StorageTest, ChunksAreVerifiedBeforeTheyAreStored) {
  auto good = filled(1000, 1);
  auto full = filled(zembo_core::CHUNK_SIZE, 2);
  auto too_big = filled(zembo_core::CHUNK_SIZE + 1, 3);
  struct Case {
    const char* what;
    ChunkHash hash;
    std::vector<uint8_t> data;
    std::optional<uint16_t> refused;
  } cases[] = {
      {"matching digest", zembo_core::hash_chunk(good), good, std::nullopt},
      {"a full chunk", zembo_core::hash_chunk(full), full, std::nullopt},
      {"the same chunk again", zembo_core::hash_chunk(good), good, std::nullopt},
      {"digest of other data", zembo_core::hash_chunk(full), good, 400},
      {"one byte short", zembo_core::hash_chunk(good), std::vector<uint8_t>(good.begin(), good.end() - 1), 400},
      {"empty", zembo_core::hash_chunk({}), {}, 400},
      {"longer than a chunk", zembo_core::hash_chunk(too_big), too_big, 400},
  };
  for (const Case& c : cases) {
    auto r = storage->put_chunk(c.hash, c.data);
    ASSERT_EQ(r.ok(), !c.refused) << c.what;
    if (c.refused) {
      EXPECT_EQ(r.error().code, *c.refused) << c.what;
      // A refused put may name a digest that an earlier case stored: "digest of other data" uses
      // the full chunk's digest, which stays readable. The empty and oversized digests must stay
      // unreadable.
      EXPECT_EQ(storage->read_chunk(c.hash).ok(), c.hash == zembo_core::hash_chunk(full) || c.hash == zembo_core::hash_chunk(good))
          << c.what << ": a refused chunk must not be stored";
    } else {
      EXPECT_EQ(*r, DurabilityClass::Durable) << c.what;
    }
  }
  // Header layout: byte 0 is version 0, bytes 1–32 the digest, bytes 33–40 the length as 64-bit
  // little-endian; 1000 is 0x03E8, so byte 33 is 0xE8, byte 34 is 3 and the rest are 0.
  auto framed = storage->read_chunk(zembo_core::hash_chunk(good));
  ASSERT_TRUE(framed.ok());
  ASSERT_EQ(framed->size(), 41u + good.size());
  EXPECT_EQ((*framed)[0], 0);
  EXPECT_TRUE(std::equal(framed->begin() + 1, framed->begin() + 33, zembo_core::hash_chunk(good).bytes.begin()));
  EXPECT_EQ((*framed)[33], 1000 & 0xff);
  EXPECT_EQ((*framed)[34], 1000 >> 8);
  EXPECT_TRUE(std::all_of(framed->begin() + 35, framed->begin() + 41, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(framed->begin() + 41, framed->end(), good.begin()));
  EXPECT_EQ(storage->read_chunk(zembo_core::hash_chunk(too_big)).error().message, "no such chunk");

  // Read in parts, as a ChunkGet is answered: the parts put together are the framed chunk.
  auto file = storage->open_chunk(zembo_core::hash_chunk(full));
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->size(), full.size());
  // The first read takes the header plus bytes [0, part); each later read starts where the
  // previous one ended, and the last one is clamped to the chunk's end.
  for (uint64_t part : {uint64_t{1}, uint64_t{4095}, uint64_t{1} << 20, uint64_t{zembo_core::CHUNK_SIZE}}) {
    auto joined = file->read(0, part, true);
    ASSERT_TRUE(joined.ok());
    for (uint64_t at = part; at < file->size(); at += part) {
      auto more = file->read(at, part);
      ASSERT_TRUE(more.ok());
      joined->insert(joined->end(), more->begin(), more->end());
    }
    EXPECT_EQ(*joined, *storage->read_chunk(zembo_core::hash_chunk(full))) << "parts of " << part;
  }
  // Reading at exactly the chunk's size succeeds with no bytes rather than failing.
  EXPECT_TRUE(file->read(full.size(), 10)->empty()) << "nothing past the end";
  EXPECT_EQ(storage->open_chunk(zembo_core::hash_chunk(too_big)).error().code, 404);
}

TEST_F(StorageTest, CommitNeedsEveryChunkWithItsLength) {
  auto a = filled(10, 1), b = filled(20, 2);
  Manifest m = manifest_of("alice/f", {a, b, a});
  const ChunkHash ha = m.chunks[0].hash, hb = m.chunks[1].hash;
  // Chunk `a` appears twice in the manifest but is listed once, in order of first appearance.
  EXPECT_EQ(storage->missing(m), (std::vector<ChunkHash>{ha, hb}));
  auto refused = storage->commit(m);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 409);
  ASSERT_TRUE(storage->put_chunk(ha, a).ok());
  ChunkSet proven{ha};
  EXPECT_EQ(storage->missing(m, proven), (std::vector<ChunkHash>{hb}));
  // With only `ha` proven, `hb` is still missing, so the commit is refused and no object appears.
  EXPECT_FALSE(storage->commit(m, proven).ok());
  EXPECT_FALSE(storage->stat("alice/f"));
  ASSERT_TRUE(storage->put_chunk(hb, b).ok());
  proven.insert(hb);
  // A manifest that gives a stored chunk another length than its own is refused.
  Manifest lying = m;
  // Only chunk b's length is falsified; the offset and size are adjusted to match, so the manifest
  // stays self-consistent and the 409 comes from the stored length (20), not from its layout.
  lying.chunks[1].len = 19;
  lying.chunks[2].offset = 29;
  lying.size = 39;
  EXPECT_EQ(storage->commit(lying, proven).error().code, 409);
  ASSERT_TRUE(storage->commit(m, proven).ok());
  EXPECT_EQ(storage->get("alice/f"), m);
  EXPECT_TRUE(storage->chunk_in_home("alice", hb));
  EXPECT_FALSE(storage->chunk_in_home("bob", hb));

  // Once committed, the account holds the chunks without proving them again (a re-upload or a rename
  // sends nothing) ...
  Manifest copy = m;
  copy.key = "alice/g";
  EXPECT_TRUE(storage->missing(copy).empty());
  EXPECT_TRUE(storage->commit(copy).ok());
  // ... but another account does not hold them merely because they are stored.
  Manifest theirs = m;
  theirs.key = "bob/f";
  // The chunks are stored and alice holds them, but bob has proven neither, so both count as
  // missing and he needs them in `proven` to commit.
  EXPECT_EQ(storage->missing(theirs), (std::vector<ChunkHash>{ha, hb}));
  EXPECT_EQ(storage->commit(theirs).error().code, 409);
  EXPECT_TRUE(storage->commit(theirs, ChunkSet{ha, hb}).ok());
}

TEST_F(StorageTest, ObjectsLinksBindingsAndPagesSurviveReopen) {
  auto a = filled(100, 9);
  store(manifest_of("alice/docs/a.txt", {a}), {a});
  // A key ending in "/" with no chunks is stored and listed like any other key, with size 0.
  store(manifest_of("alice/docs/", {}), {});
  store(manifest_of("alice/docs/b.txt", {a}, 7), {a});
  store(manifest_of("alice/x", {}), {});
  store(manifest_of("bob/y", {a}), {a});
  ASSERT_TRUE(storage->remove("alice/x").ok());
  // The replacement has two 100-byte chunks and mtime 8, which the stat calls after reopen expect
  // (size 200, mtime 8).
  store(manifest_of("alice/docs/b.txt", {a, a}, 8), {a});  // replaced
  auto link = storage->make_link("alice/docs/a.txt", 604800);
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(link->url.starts_with("https://"));
  ASSERT_TRUE(storage->bind("alice", "docs", "alice-docs").ok());
  ASSERT_TRUE(storage->set_page("alice", PageSettings{"alice-page", "Benvenuti", 3}).ok());

  // A torn last journal line (a crash mid-write) is dropped on open; everything before it stays.
  { std::ofstream(dir.path() / "manifests.log", std::ios::app) << "{\"op\":\"put\",\"manif"; }
  // With two keys per page, the three alice keys come back in two pages (2, then 1); alice/x was
  // removed and bob/y lies outside the prefix.
  reopen(2);
  size_t pages = 0;
  EXPECT_EQ(list_all("alice/", &pages),
            (std::vector<std::string>{"alice/docs/", "alice/docs/a.txt", "alice/docs/b.txt"}));
  EXPECT_EQ(pages, 2u);
  EXPECT_EQ(storage->stat("alice/docs/b.txt")->size, 200u);
  EXPECT_EQ(storage->stat("alice/docs/b.txt")->mtime, 8);
  EXPECT_EQ(storage->stat("alice/docs/")->size, 0u);
  EXPECT_FALSE(storage->stat("alice/x"));
  EXPECT_TRUE(storage->read_chunk(zembo_core::hash_chunk(a)).ok());
  ASSERT_EQ(storage->bindings("alice").size(), 1u);
  EXPECT_EQ(storage->bindings("alice")[0].bucket, "alice-docs");
  EXPECT_EQ(storage->page("alice").title, "Benvenuti");
  EXPECT_EQ(storage->page("alice").scene, 3);
  // The removal before the torn line survived replay, so removing the key again gets 404.
  EXPECT_EQ(storage->remove("alice/x").error().message, "no such key");

  // Journal lines appended after the repair are kept too.
  ASSERT_TRUE(storage->remove("alice/docs/a.txt").ok());
  // A page size of 1000 fetches all keys in one page; the earlier removal must be replayed after
  // the torn line was dropped.
  reopen(1000);
  EXPECT_EQ(list_all("alice/"), (std::vector<std::string>{"alice/docs/", "alice/docs/b.txt"}));

  // Reopening after drop_home shows that the removal of the objects, the binding and the page
  // reached disk, while bob's object stays as the only key left.
  ASSERT_TRUE(storage->drop_home("alice").ok());
  reopen();
  EXPECT_TRUE(list_all("alice/").empty());
  EXPECT_TRUE(storage->bindings("alice").empty());
  EXPECT_EQ(storage->page("alice").handle, "");
  EXPECT_EQ(list_all(""), std::vector<std::string>{"bob/y"});
}

// The keys of the share links the store keeps on disk.
std::vector<std::string> linked_keys(const std::filesystem::path& dir) {
  // Reads meta.json itself rather than asking the store; sorting makes the comparisons independent
  // of the file's order, and `at` throws, failing the test, when "links" is absent.
  std::ifstream in(dir / "meta.json");
  auto doc = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  std::vector<std::string> keys;
  for (const auto& l : doc.at("links")) keys.push_back(l.at("key").get<std::string>());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A share link goes when its key is deleted, alone or with its account's home, and does not come back
// with a new object under the key; links that an older store kept for deleted keys go on open.
TEST_F(StorageTest, ALinkGoesWithItsKey) {
  auto a = filled(100, 1);
  for (const char* key : {"alice/a", "alice/b", "alice/dir/c", "bob/d"}) store(manifest_of(key, {a}), {a});
  // alice/a gets two links; removing the key must take both.
  for (const char* key : {"alice/a", "alice/a", "alice/b", "alice/dir/c", "bob/d"}) {
    ASSERT_TRUE(storage->make_link(key, 3600).ok());
  }
  ASSERT_TRUE(storage->remove("alice/a").ok());
  EXPECT_EQ(linked_keys(dir.path()), (std::vector<std::string>{"alice/b", "alice/dir/c", "bob/d"}));
  // Re-creating alice/a must not bring its old links back: the next check lists no alice/a.
  store(manifest_of("alice/a", {a}), {a});
  ASSERT_TRUE(storage->remove("alice/dir/c").ok());
  EXPECT_EQ(linked_keys(dir.path()), (std::vector<std::string>{"alice/b", "bob/d"}));
  EXPECT_EQ(storage->make_link("alice/dir/c", 3600).error().code, 404);
  ASSERT_TRUE(storage->drop_home("alice").ok());
  EXPECT_EQ(linked_keys(dir.path()), std::vector<std::string>{"bob/d"});

  // A link of a key deleted by a store that kept such links, as meta.json held it then.
  storage.reset();
  {
    // While the store is closed, a link to a key that holds no object is added straight into
    // meta.json; the size check confirms that it was written before reopen drops it.
    std::ifstream in(dir.path() / "meta.json");
    auto doc = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    doc["links"].push_back({{"id", "0123456789abcdef0123456789abcdef"}, {"key", "bob/deleted"}, {"expires_at", 4102444800}});
    std::ofstream(dir.path() / "meta.json") << doc.dump();
  }
  ASSERT_EQ(linked_keys(dir.path()).size(), 2u);
  reopen();
  EXPECT_EQ(linked_keys(dir.path()), std::vector<std::string>{"bob/d"});
}

// A journal record naming a durability class that does not exist is a damaged record, reported as
// such whatever the build.
TEST_F(StorageTest, UnknownDurabilityClassInTheJournalIsReportedAsDamage) {
  store(manifest_of("alice/a", {}), {});
  storage.reset();
  const auto journal = dir.path() / "manifests.log";
  std::string text;
  {
    std::ifstream in(journal);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Eight is the length of "\"class\":", so the digits right after it are replaced by 7. The
  // altered record is the journal's only one, hence "byte 0" in the error.
  const auto at = text.find("\"class\":");
  ASSERT_NE(at, std::string::npos) << text;
  const auto end = text.find_first_not_of("0123456789", at + 8);
  text.replace(at + 8, end - (at + 8), "7");
  std::ofstream(journal, std::ios::trunc) << text;
  auto reopened = Storage::open(dir.path(), StorageOptions{});
  ASSERT_FALSE(reopened.ok());
  EXPECT_NE(reopened.error().find("damaged record at byte 0: unknown durability class 7"), std::string::npos)
      << reopened.error();
}

TEST_F(StorageTest, JournalIsCompactedWhileRunningAndStillReplays) {
  ScratchDir other;
  // Sync is off so that the 7500 journal records below (3000 rounds of two commits, plus 1500
  // removes) stay fast; at most four keys are ever live.
  auto opened = Storage::open(other.path(), StorageOptions{.sync = false, .list_page_size = 10});
  ASSERT_TRUE(opened.ok());
  auto s = std::move(opened).value();
  // At the end only alice/same and alice/tmp1 remain: the last writes of tmp0 (i=2997) and tmp2
  // (i=2999) fall on odd rounds and are removed, and tmp1's last write (i=2998) is even and kept.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(s->commit(manifest_of("alice/same", {}, i)).ok());
    ASSERT_TRUE(s->commit(manifest_of("alice/tmp" + std::to_string(i % 3), {}, i)).ok());
    if (i % 2) {
      ASSERT_TRUE(s->remove("alice/tmp" + std::to_string(i % 3)).ok());
    }
  }
  auto size = std::filesystem::file_size(other.path() / "manifests.log");
  EXPECT_LT(size, 2100u * 200) << "the journal was never compacted";
  // Captured before closing, so the replayed store must list exactly the keys the running store
  // had.
  auto expected = s->list("alice/", std::nullopt).keys;
  // A second store on the same directory would lose updates: refused while the first is open.
  auto second = Storage::open(other.path(), StorageOptions{});
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
  s.reset();
  // Reopened only after the first store is reset, since its open is what frees the directory; the
  // last commit of alice/same was i=2999.
  auto again = std::move(Storage::open(other.path(), StorageOptions{.sync = false, .list_page_size = 10})).value();
  EXPECT_EQ(again->list("alice/", std::nullopt).keys, expected);
  EXPECT_EQ(again->stat("alice/same")->mtime, 2999);
}

// A record that only partly reaches the journal (here: the file size limit cuts its write short) is cut
// off again: the commit fails, the next one follows a whole line, and the journal replays.
TEST_F(StorageTest, ARecordThatFailsHalfWrittenIsCutFromTheJournal) {
  ScratchDir other;
  auto s = std::move(Storage::open(other.path(), StorageOptions{.sync = false})).value();
  ASSERT_TRUE(s->commit(manifest_of("alice/before", {}, 1)).ok());
  const auto journal = other.path() / "manifests.log";
  const auto size = std::filesystem::file_size(journal);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the test
  // process.
  auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old_limit;
  limit.rlim_cur = size + 20;  // room for the first bytes of the next record only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The limit and the signal are restored right after this call and before any ASSERT, since a
  // failing ASSERT returns from the test; the 200-character key makes the record far longer than
  // the 20 bytes of room.
  auto failed = s->commit(manifest_of("alice/" + std::string(200, 'x'), {}, 2));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_signal);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, 500);
  // The partial record was truncated away, leaving the journal at its size before the failed
  // commit.
  EXPECT_EQ(std::filesystem::file_size(journal), size);
  ASSERT_TRUE(s->commit(manifest_of("alice/after", {}, 3)).ok());
  s.reset();
  auto again = Storage::open(other.path(), StorageOptions{.sync = false, .list_page_size = 10});
  ASSERT_TRUE(again.ok()) << again.error();
  // Byte order puts "alice/after" before "alice/before"; replay must succeed with the failed
  // record gone.
  EXPECT_EQ((*again)->list("alice/", std::nullopt).keys, (std::vector<std::string>{"alice/after", "alice/before"}));
}

// A commit that would compact the journal is not taken without waiting; commit() takes it and
// compacts, after which commits are taken at once again.
TEST_F(StorageTest, ACommitDueToCompactTheJournalIsNotTakenAtOnce) {
  ScratchDir other;
  // Sync is off because try_commit always declines for a syncing store.
  auto s = std::move(Storage::open(other.path(), StorageOptions{.sync = false})).value();
  int declined_at = -1;
  for (int i = 0; i < 2000 && declined_at < 0; ++i) {
    auto done = s->try_commit(manifest_of("alice/same", {}, i));
    if (!done) {
      declined_at = i;
    } else {
      ASSERT_TRUE(done->ok());
    }
  }
  ASSERT_GE(declined_at, 1000) << "taken at once: every commit below the compaction threshold";
  // The declined commit left the object at the mtime of the last commit taken.
  EXPECT_EQ(s->stat("alice/same")->mtime, declined_at - 1) << "a declined commit changes nothing";
  ASSERT_TRUE(s->commit(manifest_of("alice/same", {}, declined_at)).ok());
  // After compaction only the record of alice/same's latest manifest need remain, well under 1000
  // bytes.
  EXPECT_LT(std::filesystem::file_size(other.path() / "manifests.log"), 1000u) << "the journal was compacted";
  ASSERT_TRUE(s->try_commit(manifest_of("alice/same", {}, declined_at + 1)).has_value());
  s.reset();
  auto again = std::move(Storage::open(other.path(), StorageOptions{.sync = false})).value();
  EXPECT_EQ(again->stat("alice/same")->mtime, declined_at + 1);
}

TEST_F(StorageTest, BucketAndPageNamesAreCheckedAndUnique) {
  ASSERT_TRUE(storage->bind("bob", "Taken", "taken-bucket").ok());
  ASSERT_TRUE(storage->set_page("bob", PageSettings{"bobby", "", 0}).ok());
  struct Case {
    const char* what;
    std::function<std::optional<Refusal>()> run;
    std::optional<uint16_t> code;
  };
  // Turns Results of different value types into one optional Refusal, so every case fits the same
  // `run` type.
  auto of = [](const auto& r) -> std::optional<Refusal> { return r.ok() ? std::nullopt : std::optional(r.error()); };
  // Cases run in order on one store: "same bind again" re-binds foto-2024 to the same folder, and
  // bob's bucket and handle exist from the lines above.
  Case cases[] = {
      {"plain bind", [&] { return of(storage->bind("alice", "Foto/2024", "foto-2024")); }, std::nullopt},
      {"same bind again", [&] { return of(storage->bind("alice", "Foto/2024", "foto-2024")); }, std::nullopt},
      {"another account's bucket", [&] { return of(storage->bind("alice", "Taken", "taken-bucket")); }, 409},
      {"bucket with capitals", [&] { return of(storage->bind("alice", "x", "Foto")); }, 400},
      {"bucket too short", [&] { return of(storage->bind("alice", "x", "ab")); }, 400},
      {"bucket like an address", [&] { return of(storage->bind("alice", "x", "192.168.1.1")); }, 400},
      {"folder with ..", [&] { return of(storage->bind("alice", "a/../b", "")); }, 400},
      {"folder with a leading slash", [&] { return of(storage->bind("alice", "/a", "")); }, 400},
      {"empty folder", [&] { return of(storage->bind("alice", "", "")); }, 400},
      {"unbind another account's bucket", [&] { return of(storage->unbind("alice", "taken-bucket")); }, 404},
      {"unbind unknown bucket", [&] { return of(storage->unbind("alice", "nope-nope")); }, 404},
      {"handle of another account", [&] { return of(storage->set_page("alice", {"bobby", "t", 1})); }, 409},
      {"handle with capitals", [&] { return of(storage->set_page("alice", {"Mario", "t", 1})); }, 400},
      {"handle with a dot", [&] { return of(storage->set_page("alice", {"ma.rio", "t", 1})); }, 400},
      {"empty handle", [&] { return of(storage->set_page("alice", {"", "t", 1})); }, std::nullopt},
      {"link to a missing key", [&] { return of(storage->make_link("alice/none", 60)); }, 404},
  };
  for (Case& c : cases) {
    auto refusal = c.run();
    ASSERT_EQ(refusal.has_value(), c.code.has_value()) << c.what << (refusal ? ": " + refusal->message : "");
    if (refusal) {
      EXPECT_EQ(refusal->code, *c.code) << c.what;
    }
  }
  // An empty name makes one from the folder's name; re-binding a folder releases its old bucket.
  auto made = storage->bind("alice", "Foto/Mare d'estate", "");
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(made->bucket.starts_with("mare-d-estate-")) << made->bucket;
  ASSERT_TRUE(storage->bind("alice", "Foto/2024", "foto-2024-new").ok());
  auto b = storage->bindings("alice");
  ASSERT_EQ(b.size(), 2u);
  // Sorting by folder puts "Foto/2024" before "Foto/Mare d'estate"; the re-bind replaced foto-2024
  // with foto-2024-new.
  EXPECT_EQ(b[0].folder, "Foto/2024");
  EXPECT_EQ(b[0].bucket, "foto-2024-new");
  EXPECT_TRUE(storage->bind("bob", "y", "foto-2024").ok()) << "the released name is free again";
}

}  // namespace
}  // namespace zembo_devserver
