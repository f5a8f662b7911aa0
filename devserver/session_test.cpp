#include "devserver/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "devserver/test_support.h"

namespace zembo_devserver {
namespace {

using zembo_core::ChunkHash;
using zembo_core::DurabilityClass;
using zembo_core::Manifest;
using zembo_proto::Message;
namespace p = zembo_proto;

std::vector<uint8_t> filled(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return v;
}

Manifest manifest_of(const std::string& key, const std::vector<std::vector<uint8_t>>& chunks) {
  Manifest m;
  m.key = key;
  m.mtime = 1700000000;
  for (const auto& c : chunks) {
    m.chunks.push_back({zembo_core::hash_chunk(c), m.size, c.size()});
    m.size += c.size();
  }
  return m;
}

// The message as T, failing the test (with the message's debug form) when it is another one.
template <class T>
T as(const Message& m) {
  const T* v = std::get_if<T>(&m);
  EXPECT_TRUE(v) << "got " << p::debug_string(m);
  return v ? *v : T{};
}

void expect_error(const Message& m, uint16_t code, const std::string& text = "") {
  auto e = as<p::Error>(m);
  EXPECT_EQ(e.code, code) << e.message;
  if (!text.empty()) {
    EXPECT_EQ(e.message, text);
  }
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    open();
    ASSERT_TRUE(accounts->create_user("alice", "alice@example.org", "alice password", true).ok());
    ASSERT_TRUE(accounts->create_user("bob", "bob@example.org", "bob password", false).ok());
    ASSERT_TRUE(accounts->create_user("alice2", "alice2@example.org", "pw", false).ok());
  }
  void open(bool sync = true) {
    auto a = Accounts::open(dir.path(), AccountsOptions{.kdf_iterations = 1000});
    ASSERT_TRUE(a.ok()) << a.error();
    accounts = std::move(a).value();
    auto s = Storage::open(dir.path(), StorageOptions{.sync = sync, .list_page_size = 2});
    ASSERT_TRUE(s.ok()) << s.error();
    storage = std::move(s).value();
  }
  void reopen(bool sync = true) {
    storage.reset();
    accounts.reset();
    open(sync);
  }
  Session session(const std::string& name) { return Session(*storage, *accounts, *accounts->lookup(name)); }
  void upload(Session& s, const Manifest& m, const std::vector<std::vector<uint8_t>>& chunks) {
    as<p::Want>(s.handle(p::PutManifest{m}));
    for (const auto& c : chunks) as<p::ChunkAck>(s.put_chunk(zembo_core::hash_chunk(c), c));
    as<p::Ack>(s.handle(p::CommitManifest{m.key, DurabilityClass::Cached}));
  }
  std::vector<std::string> list_all(Session& s, const std::string& prefix, size_t* exchanges = nullptr) {
    std::vector<std::string> keys;
    std::optional<std::string> cursor;
    size_t n = 0;
    do {
      auto ok = as<p::ListOk>(s.handle(p::List{prefix, cursor}));
      EXPECT_LE(ok.keys.size(), 2u);
      keys.insert(keys.end(), ok.keys.begin(), ok.keys.end());
      cursor = ok.cursor;
    } while (cursor && ++n < 100);
    if (exchanges) *exchanges = n + 1;
    return keys;
  }

  ScratchDir dir;
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<Storage> storage;
};

TEST_F(SessionTest, UploadSendsOnlyWhatIsMissingAndCommitsOnlyWhenComplete) {
  Session alice = session("alice");
  auto a = filled(1000, 1), b = filled(zembo_core::CHUNK_SIZE, 2), held = filled(300, 3);
  upload(alice, manifest_of("alice/held.bin", {held}), {held});
  Manifest m = manifest_of("alice/docs/big.bin", {b, a, held, a});
  const ChunkHash ha = zembo_core::hash_chunk(a), hb = zembo_core::hash_chunk(b);

  // The held chunk is not wanted; the doubled one is wanted once, in order of first appearance.
  EXPECT_EQ(as<p::Want>(alice.handle(p::PutManifest{m})).hashes, (std::vector<ChunkHash>{hb, ha}));

  struct Chunk {
    const char* what;
    ChunkHash hash;
    std::vector<uint8_t> data;
    uint16_t code;  // 0: accepted
  } chunks[] = {
      {"another chunk's data under a's digest", ha, held, 400},
      {"a's data one byte short", ha, std::vector<uint8_t>(a.begin(), a.end() - 1), 400},
      {"a's data with one byte flipped", ha, [&] { auto x = a; x[500] ^= 1; return x; }(), 400},
      {"a chunk no manifest announced", zembo_core::hash_chunk(filled(10, 9)), filled(10, 9), 409},
      {"a", ha, a, 0},
  };
  for (const Chunk& c : chunks) {
    Message r = alice.put_chunk(c.hash, c.data);
    if (c.code) {
      expect_error(r, c.code);
    } else {
      auto ack = as<p::ChunkAck>(r);
      EXPECT_EQ(ack.hash, c.hash) << c.what;
      EXPECT_EQ(ack.durabilityClass, DurabilityClass::Durable) << c.what;
    }
  }
  // b is still missing: the commit is refused and nothing becomes visible.
  expect_error(alice.handle(p::CommitManifest{m.key, DurabilityClass::Cached}), 409);
  expect_error(alice.handle(p::Stat{m.key}), 404, "no such key");
  EXPECT_EQ(as<p::Want>(alice.handle(p::PutManifest{m})).hashes, std::vector<ChunkHash>{hb});
  as<p::ChunkAck>(alice.put_chunk(hb, b));
  EXPECT_EQ(as<p::Ack>(alice.handle(p::CommitManifest{m.key, DurabilityClass::Cached})).durabilityClass,
            DurabilityClass::Durable);
  // The announcement is used up by its commit.
  expect_error(alice.handle(p::CommitManifest{m.key, DurabilityClass::Cached}), 409);
  expect_error(alice.handle(p::CommitManifest{"alice/never-announced", DurabilityClass::Cached}), 409);

  auto st = as<p::StatOk>(alice.handle(p::Stat{m.key}));
  EXPECT_EQ(st.size, m.size);
  EXPECT_EQ(st.mtime, 1700000000);
  EXPECT_EQ(as<p::ManifestOk>(alice.handle(p::GetManifest{m.key})).manifest, m);
  auto framed = std::get<std::vector<uint8_t>>(alice.get_chunk(ha));
  ASSERT_EQ(framed.size(), 41 + a.size());
  EXPECT_TRUE(std::equal(framed.begin() + 41, framed.end(), a.begin()));

  // Re-uploading the same content wants nothing (the rename path relies on this).
  Manifest copy = m;
  copy.key = "alice/docs/copy.bin";
  EXPECT_TRUE(as<p::Want>(alice.handle(p::PutManifest{copy})).hashes.empty());
  as<p::Ack>(alice.handle(p::CommitManifest{copy.key, DurabilityClass::Cached}));

  // A folder marker: no chunks, size 0, and stat answers for it.
  as<p::Want>(alice.handle(p::PutManifest{manifest_of("alice/docs/", {})}));
  as<p::Ack>(alice.handle(p::CommitManifest{"alice/docs/", DurabilityClass::Cached}));
  EXPECT_EQ(as<p::StatOk>(alice.handle(p::Stat{"alice/docs/"})).size, 0u);

  as<p::Ack>(alice.handle(p::DeleteManifest{m.key}));
  for (const Message& after : {alice.handle(p::Stat{m.key}), alice.handle(p::GetManifest{m.key}),
                               alice.handle(p::DeleteManifest{m.key}), alice.handle(p::MakeLink{m.key, 60})}) {
    expect_error(after, 404, "no such key");
  }
  EXPECT_EQ(as<p::StatOk>(alice.handle(p::Stat{copy.key})).size, m.size);
  auto link = as<p::LinkOk>(alice.handle(p::MakeLink{copy.key, 604800}));
  EXPECT_TRUE(link.url.starts_with("https://"));
  EXPECT_NEAR(static_cast<double>(link.expires_at), static_cast<double>(time(nullptr) + 604800), 5);
}

// The answers given on the transport's thread are the answers handle() gives, refusals included;
// requests that may wait for the disk are left to handle().
TEST_F(SessionTest, AnswersAtOnceAreTheAnswersOfHandle) {
  Session alice = session("alice");
  auto a = filled(100, 1);
  Manifest m = manifest_of("alice/a.bin", {a});
  upload(alice, m, {a});
  const Message asked[] = {
      p::Stat{m.key},          p::GetManifest{m.key},          p::Stat{"alice/missing"},
      p::GetManifest{"alice/missing"}, p::Stat{"bob/a.bin"},  p::GetManifest{"bob/a.bin"},
      p::Stat{"alice/" + std::string(Session::kMaxKeyBytes, 'k')},
  };
  for (const Message& q : asked) {
    SCOPED_TRACE(p::debug_string(q));
    auto now = alice.answer_at_once(q);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(*now, alice.handle(q));
  }
  for (const Message& q : {Message(p::List{"alice/", std::nullopt}), Message(p::DeleteManifest{m.key}),
                           Message(p::CommitManifest{m.key, DurabilityClass::Cached}), Message(p::MakeLink{m.key, 60})}) {
    EXPECT_FALSE(alice.answer_at_once(q).has_value()) << p::debug_string(q);
  }
  // A deleted account is refused here too.
  Session bob = session("bob");
  ASSERT_TRUE(accounts->delete_user("bob", "alice").ok());
  auto gone = bob.answer_at_once(p::Stat{"bob/x"});
  ASSERT_TRUE(gone.has_value());
  expect_error(*gone, 401, "invalid credentials");
}

// An announcement answered on the transport's thread wants what handle() would want and is held like
// one made through handle(): its chunk is taken and its commit accepted. A long one is left to handle().
TEST_F(SessionTest, AnnouncementsAnsweredAtOnceAreHeldUntilTheirCommit) {
  Session alice = session("alice");
  auto held = filled(300, 3), fresh = filled(1000, 4);
  upload(alice, manifest_of("alice/held.bin", {held}), {held});
  Manifest m = manifest_of("alice/f.bin", {held, fresh});
  const ChunkHash hf = zembo_core::hash_chunk(fresh);
  auto now = alice.answer_at_once(p::PutManifest{m});
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(as<p::Want>(*now).hashes, std::vector<ChunkHash>{hf});
  // Announced again the same way, it is wanted the same: the first announcement was replaced, not doubled.
  EXPECT_EQ(as<p::Want>(*alice.answer_at_once(p::PutManifest{m})).hashes, std::vector<ChunkHash>{hf});
  expect_error(alice.handle(p::CommitManifest{m.key, DurabilityClass::Cached}), 409);
  as<p::ChunkAck>(alice.put_chunk(hf, fresh));
  as<p::Ack>(alice.handle(p::CommitManifest{m.key, DurabilityClass::Cached}));
  EXPECT_EQ(as<p::StatOk>(alice.handle(p::Stat{m.key})).size, m.size);

  // Refusals come at once as handle() gives them.
  Manifest other = manifest_of("bob/f.bin", {fresh});
  expect_error(*alice.answer_at_once(p::PutManifest{other}), 403);
  std::vector<std::vector<uint8_t>> many;
  for (size_t i = 0; i <= Session::kAtOnceChunks; ++i) many.push_back(filled(10, uint8_t(i)));
  EXPECT_FALSE(alice.answer_at_once(p::PutManifest{manifest_of("alice/long.bin", many)}).has_value());
}

// A store that does not sync takes small chunks and commits on the transport's thread: the answers are
// those of put_chunk() and handle(), refusals included, and what they store is stored for good. A
// store that syncs, and a large chunk, are left to the disk threads.
TEST_F(SessionTest, ChunksAndCommitsOfAStoreThatDoesNotSyncAreAnsweredAtOnce) {
  auto small = filled(1000, 5), other = filled(1000, 6);
  auto large = filled(Session::kAtOnceChunkBytes + 1, 7);
  const ChunkHash hs = zembo_core::hash_chunk(small), hl = zembo_core::hash_chunk(large);
  Manifest m = manifest_of("alice/small.bin", {small, large});
  const Message commit = p::CommitManifest{m.key, DurabilityClass::Cached};
  {
    Session alice = session("alice");
    as<p::Want>(alice.handle(p::PutManifest{m}));
    EXPECT_FALSE(alice.put_chunk_at_once(hs, small).has_value()) << "the store syncs";
    EXPECT_FALSE(alice.answer_at_once(commit).has_value()) << "the store syncs";
  }
  reopen(false);
  Session alice = session("alice");
  as<p::Want>(*alice.answer_at_once(p::PutManifest{m}));
  expect_error(*alice.put_chunk_at_once(zembo_core::hash_chunk(other), other), 409,
               "chunk not announced by a manifest");
  expect_error(*alice.put_chunk_at_once(hs, std::span(small).first(999)), 400);
  expect_error(*alice.put_chunk_at_once(hs, other), 400, "chunk digest does not match its data");
  EXPECT_EQ(as<p::ChunkAck>(*alice.put_chunk_at_once(hs, small)), (p::ChunkAck{hs, DurabilityClass::Cached}));
  // A chunk stored already is acknowledged again without a second write.
  EXPECT_EQ(as<p::ChunkAck>(*alice.put_chunk_at_once(hs, small)), (p::ChunkAck{hs, DurabilityClass::Cached}));
  EXPECT_FALSE(alice.put_chunk_at_once(hl, large).has_value());
  // Refused while a chunk is missing; the announcement stays for the chunk still to come.
  expect_error(*alice.answer_at_once(commit), 409);
  as<p::ChunkAck>(alice.put_chunk(hl, large));
  EXPECT_EQ(as<p::Ack>(*alice.answer_at_once(commit)).durabilityClass, DurabilityClass::Cached);
  expect_error(*alice.answer_at_once(commit), 409, "no manifest announced for this key");
  expect_error(*alice.answer_at_once(p::CommitManifest{"bob/x", DurabilityClass::Cached}), 403);
  expect_error(*alice.answer_at_once(p::CommitManifest{m.key, DurabilityClass::Durable}), 409);

  reopen(false);
  Session again = session("alice");
  EXPECT_EQ(as<p::ManifestOk>(again.handle(p::GetManifest{m.key})).manifest, m);
  auto chunk = again.get_chunk(hs);
  ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(chunk));
  EXPECT_TRUE(std::equal(small.begin(), small.end(), std::get<std::vector<uint8_t>>(chunk).begin() + 41));
}

TEST_F(SessionTest, ManifestsThatCannotDescribeAnUploadAreRefused) {
  Session alice = session("alice");
  auto a = filled(10, 1);
  auto with = [&](auto change) {
    Manifest m = manifest_of("alice/f", {a, a});
    change(m);
    return m;
  };
  struct Case {
    const char* what;
    Manifest m;
  } cases[] = {
      {"size not the sum", with([](Manifest& m) { m.size = 21; })},
      {"not contiguous", with([](Manifest& m) { m.chunks[1].offset = 11; })},
      {"empty chunk", with([](Manifest& m) { m.chunks[1].len = 0; m.size = 10; })},
      {"one digest, two lengths", with([](Manifest& m) { m.chunks[1].len = 11; m.size = 21; })},
      {"chunk above 4 MiB", with([](Manifest& m) {
         m.chunks = {{m.chunks[0].hash, 0, zembo_core::CHUNK_SIZE + 1}};
         m.size = zembo_core::CHUNK_SIZE + 1;
       })},
      {"version 1", with([](Manifest& m) { m.version = 1; })},
  };
  for (const Case& c : cases) {
    auto e = as<p::Error>(alice.handle(p::PutManifest{c.m}));
    EXPECT_EQ(e.code, 400) << c.what << ": " << e.message;
    expect_error(alice.handle(p::CommitManifest{"alice/f", DurabilityClass::Cached}), 409);
  }
}

TEST_F(SessionTest, AnnouncementsAwaitingCommitAreBounded) {
  Session alice = session("alice");
  for (size_t i = 0; i < Session::kMaxPending; ++i) {
    as<p::Want>(alice.handle(p::PutManifest{manifest_of("alice/f" + std::to_string(i), {})}));
  }
  expect_error(alice.handle(p::PutManifest{manifest_of("alice/one-more", {})}), 429);
  // Re-announcing a pending key replaces it, and a commit makes room.
  as<p::Want>(alice.handle(p::PutManifest{manifest_of("alice/f0", {})}));
  as<p::Ack>(alice.handle(p::CommitManifest{"alice/f0", DurabilityClass::Cached}));
  as<p::Want>(alice.handle(p::PutManifest{manifest_of("alice/one-more", {})}));

  // The chunk entries of all announcements together are bounded too.
  Session bob = session("bob");
  Manifest huge;
  huge.key = "bob/huge";
  const ChunkHash h = zembo_core::hash_chunk(filled(1, 1));
  for (size_t i = 0; i <= Session::kMaxPendingChunks; ++i) huge.chunks.push_back({h, i, 1});
  huge.size = huge.chunks.size();
  expect_error(bob.handle(p::PutManifest{huge}), 429);
  huge.chunks.pop_back();
  huge.size = huge.chunks.size();
  EXPECT_EQ(as<p::Want>(bob.handle(p::PutManifest{huge})).hashes.size(), 1u);
}

TEST_F(SessionTest, ListPagesThroughStoredKeysOfTheHomeOnly) {
  Session alice = session("alice"), alice2 = session("alice2");
  auto a = filled(5, 1);
  for (const char* key : {"alice/docs/", "alice/docs/a.txt", "alice/docs/sub/c.txt", "alice/b.txt", "alice/z"}) {
    upload(alice, manifest_of(key, {a}), {a});
  }
  upload(alice2, manifest_of("alice2/x", {a}), {a});

  const std::vector<std::string> all = {"alice/b.txt", "alice/docs/", "alice/docs/a.txt", "alice/docs/sub/c.txt",
                                        "alice/z"};
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
    size_t exchanges;
  } cases[] = {
      {"", all, 3},  // the whole namespace the account sees
      {"alice/", all, 3},
      {"ali", all, 3},  // never reaches into alice2/
      {"alice/docs/", {"alice/docs/", "alice/docs/a.txt", "alice/docs/sub/c.txt"}, 2},
      {"alice/docs/sub/", {"alice/docs/sub/c.txt"}, 1},
      {"alice/nothing/", {}, 1},
  };
  for (const Case& c : cases) {
    size_t exchanges = 0;
    EXPECT_EQ(list_all(alice, c.prefix, &exchanges), c.keys) << c.prefix;
    EXPECT_EQ(exchanges, c.exchanges) << c.prefix;
  }
  EXPECT_EQ(list_all(alice2, ""), std::vector<std::string>{"alice2/x"});
  expect_error(alice.handle(p::List{"alice2/", std::nullopt}), 403);
  expect_error(alice.handle(p::List{"bob/", std::nullopt}), 403);
}

TEST_F(SessionTest, AccountsReachOnlyTheirHomeAndAdministratorsAdminister) {
  Session alice = session("alice"), bob = session("bob");
  auto a = filled(64, 4);
  Manifest m = manifest_of("alice/secret.txt", {a});
  upload(alice, m, {a});
  const ChunkHash h = zembo_core::hash_chunk(a);

  struct Case {
    const char* what;
    Message answer;
    uint16_t code;
  } cases[] = {
      {"stat", bob.handle(p::Stat{m.key}), 403},
      {"get manifest", bob.handle(p::GetManifest{m.key}), 403},
      {"delete", bob.handle(p::DeleteManifest{m.key}), 403},
      {"link", bob.handle(p::MakeLink{m.key, 60}), 403},
      {"announce", bob.handle(p::PutManifest{m}), 403},
      {"commit", bob.handle(p::CommitManifest{m.key, DurabilityClass::Cached}), 403},
      {"prefix look-alike", bob.handle(p::Stat{"bobby/x"}), 403},
      {"chunk of another home", [&]() -> Message { return std::get<Message>(bob.get_chunk(h)); }(), 404},
      {"chunk never announced", bob.put_chunk(h, a), 409},
      {"admin list", bob.handle(p::AdminRpc{"list", "{}"}), 403},
      {"admin create", bob.handle(p::AdminRpc{"create", R"({"admin":true,"email":"e@x.org","name":"eve","password":"password"})"}), 403},
      {"admin set_admin on self", bob.handle(p::AdminRpc{"set_admin", R"({"admin":true,"name":"bob"})"}), 403},
      {"a server message", bob.handle(p::Ack{DurabilityClass::Durable}), 400},
      {"hello after sign-in", bob.handle(p::Hello{}), 400},
  };
  for (const Case& c : cases) {
    auto e = as<p::Error>(c.answer);
    EXPECT_EQ(e.code, c.code) << c.what << ": " << e.message;
  }
  EXPECT_FALSE(accounts->lookup("eve"));
  EXPECT_FALSE(accounts->lookup("bob")->admin);

  // Naming the digest of alice's chunk gives bob nothing: he is asked for it, cannot commit without
  // sending it, and reads it only once he has sent it himself.
  Manifest his = manifest_of("bob/copy.txt", {a});
  EXPECT_EQ(as<p::Want>(bob.handle(p::PutManifest{his})).hashes, std::vector<ChunkHash>{h});
  expect_error(bob.handle(p::CommitManifest{his.key, DurabilityClass::Cached}), 409);
  as<p::ChunkAck>(bob.put_chunk(h, a));
  as<p::Ack>(bob.handle(p::CommitManifest{his.key, DurabilityClass::Cached}));
  EXPECT_TRUE(std::holds_alternative<std::vector<uint8_t>>(bob.get_chunk(h)));
  EXPECT_EQ(as<p::StatOk>(alice.handle(p::Stat{m.key})).size, 64u);

  // Removing bob's account ends what his open connection may do, and removes his objects.
  upload(bob, manifest_of("bob/x", {a}), {a});
  as<p::AdminReply>(alice.handle(p::AdminRpc{"delete", R"({"name":"bob"})"}));
  expect_error(bob.handle(p::Stat{"bob/x"}), 401, "invalid credentials");
  expect_error(bob.put_chunk(h, a), 401, "invalid credentials");
  EXPECT_FALSE(storage->stat("bob/x"));
  // A withdrawn administrator role takes effect on the open connection at once.
  as<p::AdminReply>(alice.handle(p::AdminRpc{"set_admin", R"({"admin":true,"name":"alice2"})"}));
  Session alice2 = session("alice2");
  as<p::AdminReply>(alice.handle(p::AdminRpc{"set_admin", R"({"admin":false,"name":"alice2"})"}));
  expect_error(alice2.handle(p::AdminRpc{"list", "{}"}), 403);
}

TEST_F(SessionTest, AccountAndAdministrationCallsAnswerJson) {
  Session alice = session("alice"), bob = session("bob");
  auto self = [&](Session& s, const char* op, const char* body) { return s.handle(p::SelfRpc{op, body}); };
  auto admin = [&](const char* op, const char* body) { return alice.handle(p::AdminRpc{op, body}); };
  struct Case {
    const char* what;
    Message answer;
    std::string reply;  // exact JSON, or "" for a reply not compared here
    uint16_t code;      // 0: a reply
  } cases[] = {
      {"bindings, none yet", self(bob, "bindings", "{}"), "[]", 0},
      {"bind with a name", self(bob, "bind_bucket", R"({"folder":"Foto/2024","name":"bob-2024"})"),
       R"({"bucket":"bob-2024","folder":"Foto/2024"})", 0},
      {"bind another", self(bob, "bind_bucket", R"({"folder":"Zeta","name":"bob-zeta"})"), "", 0},
      {"bindings", self(bob, "bindings", "{}"),
       R"([{"bucket":"bob-2024","folder":"Foto/2024"},{"bucket":"bob-zeta","folder":"Zeta"}])", 0},
      {"unbind", self(bob, "unbind_bucket", R"({"name":"bob-zeta"})"), "{}", 0},
      {"unbind again", self(bob, "unbind_bucket", R"({"name":"bob-zeta"})"), "", 404},
      {"bind someone's bucket", self(alice, "bind_bucket", R"({"folder":"F","name":"bob-2024"})"), "", 409},
      {"bind without folder", self(bob, "bind_bucket", R"({"name":"x-y-z"})"), "", 400},
      {"page never set", self(bob, "get_page", "{}"), R"({"handle":"","scene":0,"title":""})", 0},
      {"set page (escaped slash)", self(bob, "set_page", R"({"scene":2,"title":"Benvenuti \/ è","handle":"mario"})"),
       "{}", 0},
      {"get page", self(bob, "get_page", "{}"), R"({"handle":"mario","scene":2,"title":"Benvenuti / è"})", 0},
      {"page handle of another", self(alice, "set_page", R"({"handle":"mario","title":"","scene":0})"), "", 409},
      {"page scene not a number", self(alice, "set_page", R"({"handle":"al","title":"","scene":"1"})"), "", 400},
      {"set photo", self(bob, "set_photo", R"({"photo_hash":"00AA"})"), "{}", 0},
      {"set password", self(bob, "set_password", R"({"password":"new bob password"})"), "{}", 0},
      {"empty password", self(bob, "set_password", R"({"password":""})"), "", 400},
      {"body not JSON", self(bob, "bindings", "nope"), "", 400},
      {"unknown op", self(bob, "frobnicate", "{}"), "", 400},
      {"create", admin("create", R"({"admin":false,"email":"carl@example.org","name":"carl","password":"carl pass"})"),
       "", 0},
      {"create again", admin("create", R"({"admin":false,"email":"c2@example.org","name":"carl","password":"x"})"),
       "", 409},
      {"create without admin flag", admin("create", R"({"email":"d@example.org","name":"dan","password":"x"})"), "",
       400},
      {"set credentials, e-mail only", admin("set_credentials", R"({"email":"carlo@example.org","name":"carl"})"), "",
       0},
      {"set credentials, unknown", admin("set_credentials", R"({"name":"nobody","password":"x"})"), "", 404},
      {"set admin", admin("set_admin", R"({"admin":true,"name":"carl"})"), "", 0},
      {"regenerate", admin("regenerate", R"({"name":"carl"})"), "", 0},
      {"delete oneself", admin("delete", R"({"name":"alice"})"), "", 409},
      {"delete unknown", admin("delete", R"({"name":"nobody"})"), "", 404},
  };
  for (const Case& c : cases) {
    if (c.code) {
      auto e = as<p::Error>(c.answer);
      EXPECT_EQ(e.code, c.code) << c.what << ": " << e.message;
    } else {
      std::string json = std::holds_alternative<p::SelfReply>(c.answer) ? as<p::SelfReply>(c.answer).json
                                                                       : as<p::AdminReply>(c.answer).json;
      if (!c.reply.empty()) {
        EXPECT_EQ(json, c.reply) << c.what;
      }
    }
  }
  // The user list holds exactly the four members per account, and what the calls above changed.
  auto list = nlohmann::json::parse(as<p::AdminReply>(admin("list", "{}")).json);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 4u);
  for (const auto& u : list) {
    EXPECT_EQ(u.size(), 4u) << u.dump();
    EXPECT_TRUE(u["s3_access_key"].is_string() && u["admin"].is_boolean()) << u.dump();
  }
  EXPECT_EQ(list[3]["name"], "carl");
  EXPECT_EQ(list[3]["email"], "carlo@example.org");
  EXPECT_EQ(list[3]["admin"], true);
  // Password and photo changes take effect for sign-in.
  std::string login = std::string("login") + '\0' + "bob@example.org" + '\0' + "new bob password";
  EXPECT_TRUE(accounts->authenticate(std::span(reinterpret_cast<const uint8_t*>(login.data()), login.size())));
  std::string photo = std::string("photo") + '\0' + "bob@example.org" + '\0' + "00aa";
  EXPECT_TRUE(accounts->authenticate(std::span(reinterpret_cast<const uint8_t*>(photo.data()), photo.size())));
}

TEST_F(SessionTest, EverythingSurvivesARestart) {
  {
    Session bob = session("bob");
    auto a = filled(2000, 5);
    upload(bob, manifest_of("bob/keep.bin", {a, a}), {a});
    upload(bob, manifest_of("bob/gone.bin", {a}), {});
    as<p::Ack>(bob.handle(p::DeleteManifest{"bob/gone.bin"}));
    as<p::SelfReply>(bob.handle(p::SelfRpc{"bind_bucket", R"({"folder":"Foto"})"}));
    as<p::SelfReply>(bob.handle(p::SelfRpc{"set_page", R"({"handle":"bob","scene":1,"title":"T"})"}));
    as<p::SelfReply>(bob.handle(p::SelfRpc{"set_password", R"({"password":"changed"})"}));
  }
  reopen();
  Session bob = session("bob");
  EXPECT_EQ(as<p::StatOk>(bob.handle(p::Stat{"bob/keep.bin"})).size, 4000u);
  expect_error(bob.handle(p::Stat{"bob/gone.bin"}), 404, "no such key");
  auto m = as<p::ManifestOk>(bob.handle(p::GetManifest{"bob/keep.bin"})).manifest;
  ASSERT_EQ(m.chunks.size(), 2u);
  auto framed = std::get<std::vector<uint8_t>>(bob.get_chunk(m.chunks[1].hash));
  EXPECT_EQ(framed.size(), 41u + 2000u);
  auto bindings = nlohmann::json::parse(as<p::SelfReply>(bob.handle(p::SelfRpc{"bindings", "{}"})).json);
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0]["folder"], "Foto");
  EXPECT_TRUE(bindings[0]["bucket"].get<std::string>().starts_with("foto-"));
  EXPECT_EQ(as<p::SelfReply>(bob.handle(p::SelfRpc{"get_page", "{}"})).json,
            R"({"handle":"bob","scene":1,"title":"T"})");
  std::string login = std::string("login") + '\0' + "bob@example.org" + '\0' + "changed";
  EXPECT_TRUE(accounts->authenticate(std::span(reinterpret_cast<const uint8_t*>(login.data()), login.size())));
}

bool chunk_on_disk(const std::filesystem::path& dir, const std::vector<uint8_t>& data) {
  std::string hex = zembo_core::hash_chunk(data).to_hex();
  return std::filesystem::exists(dir / "chunks" / hex.substr(0, 2) / hex);
}

// Reclamation takes the chunks that no object refers to, and none that an upload under way on any
// connection relies on: announced and held (so not asked for), sent and not committed, or sent ahead
// under a manifest the upload replaces.
TEST_F(SessionTest, ReclamationTakesOnlyChunksNothingNeeds) {
  Session alice = session("alice"), bob = session("bob"), writer = session("alice");
  auto gone = filled(100, 1), held = filled(200, 2), sent = filled(300, 3), ahead = filled(400, 4),
       rest = filled(500, 5), shared = filled(600, 6);
  upload(alice, manifest_of("alice/gone", {gone}), {gone});
  upload(alice, manifest_of("alice/held", {held}), {held});
  upload(alice, manifest_of("alice/shared", {shared}), {shared});
  upload(bob, manifest_of("bob/shared", {shared}), {shared});

  Manifest m = manifest_of("alice/new", {held, sent});
  EXPECT_EQ(as<p::Want>(writer.handle(p::PutManifest{m})).hashes, std::vector<ChunkHash>{zembo_core::hash_chunk(sent)});
  as<p::ChunkAck>(writer.put_chunk(zembo_core::hash_chunk(sent), sent));
  as<p::Want>(writer.handle(p::PutManifest{manifest_of("alice/ahead", {ahead})}));
  as<p::ChunkAck>(writer.put_chunk(zembo_core::hash_chunk(ahead), ahead));
  for (const char* key : {"alice/gone", "alice/held", "alice/shared"}) as<p::Ack>(alice.handle(p::DeleteManifest{key}));

  Reclaimed r = storage->reclaim();
  EXPECT_EQ(r.chunks, 1u);
  EXPECT_EQ(r.bytes, gone.size());
  EXPECT_FALSE(chunk_on_disk(dir.path(), gone));
  for (const auto* c : {&held, &sent, &ahead, &shared}) EXPECT_TRUE(chunk_on_disk(dir.path(), *c)) << c->size();
  as<p::Ack>(writer.handle(p::CommitManifest{m.key, DurabilityClass::Cached}));
  EXPECT_TRUE(std::holds_alternative<std::vector<uint8_t>>(writer.get_chunk(zembo_core::hash_chunk(held))));
  Manifest whole = manifest_of("alice/ahead", {ahead, rest});
  EXPECT_EQ(as<p::Want>(writer.handle(p::PutManifest{whole})).hashes, std::vector<ChunkHash>{zembo_core::hash_chunk(rest)});
  EXPECT_EQ(storage->reclaim().chunks, 0u);
  as<p::ChunkAck>(writer.put_chunk(zembo_core::hash_chunk(rest), rest));
  as<p::Ack>(writer.handle(p::CommitManifest{whole.key, DurabilityClass::Cached}));

  // What a connection announced or sent goes once the connection has ended without committing it, and
  // what a deleted account stored goes with it.
  auto abandoned = filled(700, 7);
  {
    Session quitter = session("alice");
    as<p::Want>(quitter.handle(p::PutManifest{manifest_of("alice/never", {abandoned, held})}));
    as<p::ChunkAck>(quitter.put_chunk(zembo_core::hash_chunk(abandoned), abandoned));
    as<p::Ack>(alice.handle(p::DeleteManifest{"alice/new"}));
    EXPECT_EQ(storage->reclaim().chunks, 1u);  // sent, whose announcement went with "alice/new"
  }
  as<p::AdminReply>(alice.handle(p::AdminRpc{"delete", R"({"name":"bob"})"}));
  r = storage->reclaim();
  EXPECT_EQ(r.chunks, 3u);  // abandoned, held, and the shared chunk of bob's
  EXPECT_EQ(r.bytes, abandoned.size() + held.size() + shared.size());
  for (const auto* c : {&abandoned, &held, &shared, &sent}) EXPECT_FALSE(chunk_on_disk(dir.path(), *c)) << c->size();
  for (const auto* c : {&ahead, &rest}) EXPECT_TRUE(chunk_on_disk(dir.path(), *c)) << c->size();
  // Gone for good: a store opened again does not know them, and an upload asks for them again.
  reopen();
  Session again = session("alice");
  EXPECT_EQ(as<p::Want>(again.handle(p::PutManifest{manifest_of("alice/back", {held})})).hashes,
            std::vector<ChunkHash>{zembo_core::hash_chunk(held)});
  EXPECT_EQ(as<p::ManifestOk>(again.handle(p::GetManifest{"alice/ahead"})).manifest, whole);
}

// Deleting an account waits for its requests under way, and lets none begin meanwhile: nothing a
// request of the deleted account does lands in what is left, or in a later account of its name.
TEST_F(SessionTest, AnAccountIsDeletedBetweenItsRequestsNeverDuringOne) {
  Session alice = session("alice");
  auto held = accounts->hold("bob", accounts->lookup("bob")->id);
  ASSERT_TRUE(held);
  std::atomic<bool> deleted{false};
  std::thread admin([&] {
    Message answer = alice.handle(p::AdminRpc{"delete", R"({"name":"bob"})"});
    deleted = std::holds_alternative<p::AdminReply>(answer);
  });
  // A request that begins while the deletion waits is refused at once, without waiting for it.
  Session bob = session("bob");
  for (int i = 0; i < 10000 && !deleted; ++i) {
    Message m = bob.handle(p::Stat{"bob/x"});
    if (std::get_if<p::Error>(&m) && std::get<p::Error>(m).code == 401) break;
    usleep(1000);
  }
  expect_error(bob.handle(p::Stat{"bob/x"}), 401, "invalid credentials");
  usleep(100'000);
  EXPECT_FALSE(deleted) << "the deletion went on while a request of the account was under way";
  EXPECT_TRUE(accounts->lookup("bob"));
  held.reset();
  admin.join();
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(accounts->lookup("bob"));
}

// The same with or without syncing; without, requests and chunks are answered at once where they can
// be and by the disk threads' calls otherwise, as the server does.
class ConcurrentUploads : public SessionTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Sync, ConcurrentUploads, ::testing::Bool());

TEST_P(ConcurrentUploads, OfConnectionsSharingChunksAllCommit) {
  // Several connections of one account upload files that share a chunk, at the same time; each wanted
  // chunk of a file goes up on its own thread, as the client's parallel chunk streams do.
  const bool sync = GetParam();
  if (!sync) reopen(false);
  auto ask = [](Session& s, const Message& q) -> Message {
    if (auto now = s.answer_at_once(q)) return *now;
    return s.handle(q);
  };
  auto store = [](Session& s, const ChunkHash& h, const std::vector<uint8_t>& data) -> Message {
    if (auto now = s.put_chunk_at_once(h, data)) return *now;
    return s.put_chunk(h, data);
  };
  constexpr int kConnections = 6, kFiles = 4;
  const auto common = filled(4096, 77);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&, t] {
      Session s = session("alice");
      for (int f = 0; f < kFiles; ++f) {
        auto own = filled(1000 + t * 10 + f, static_cast<uint8_t>(t * 16 + f));
        Manifest m = manifest_of("alice/t" + std::to_string(t) + "/f" + std::to_string(f), {common, own, common});
        Message answer = ask(s, p::PutManifest{m});
        auto* want = std::get_if<p::Want>(&answer);
        if (!want) {
          ++failures;
          continue;
        }
        std::vector<std::thread> streams;
        for (const ChunkHash& h : want->hashes) {
          streams.emplace_back([&, h] {
            const auto& data = h == zembo_core::hash_chunk(common) ? common : own;
            if (!std::holds_alternative<p::ChunkAck>(store(s, h, data))) ++failures;
          });
        }
        for (auto& st : streams) st.join();
        if (!std::holds_alternative<p::Ack>(ask(s, p::CommitManifest{m.key, DurabilityClass::Cached}))) ++failures;
        (void)ask(s, p::List{"alice/", std::nullopt});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Session alice = session("alice");
  EXPECT_EQ(list_all(alice, "alice/").size(), static_cast<size_t>(kConnections * kFiles));
  reopen(sync);
  Session again = session("alice");
  auto m = as<p::ManifestOk>(again.handle(p::GetManifest{"alice/t3/f2"})).manifest;
  EXPECT_EQ(m.size, 4096u * 2 + 1000 + 32);
  for (const auto& c : m.chunks) EXPECT_TRUE(std::holds_alternative<std::vector<uint8_t>>(again.get_chunk(c.hash)));
}

// Uploads, renames (announced under a new key, the old key deleted before the commit by another
// connection) and deletions on several connections, while reclamation runs again and again: every
// upload commits, and every object left reads back whole, before and after a reopen.
TEST_P(ConcurrentUploads, AlongsideReclamationLoseNothing) {
  const bool sync = GetParam();
  if (!sync) reopen(false);
  auto ask = [](Session& s, const Message& q) -> Message {
    if (auto now = s.answer_at_once(q)) return *now;
    return s.handle(q);
  };
  auto store = [](Session& s, const ChunkHash& h, const std::vector<uint8_t>& data) -> Message {
    if (auto now = s.put_chunk_at_once(h, data)) return *now;
    return s.put_chunk(h, data);
  };
  constexpr int kConnections = 4, kFiles = 12;
  const auto common = filled(3000, 99);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  size_t reclaimed = 0;
  std::thread reclaimer([&] {
    while (!done) reclaimed += storage->reclaim().chunks;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&, t] {
      Session s = session("alice"), other = session("alice");
      for (int f = 0; f < kFiles; ++f) {
        // Each file's own chunk is that of the file three before it, whose only object went two
        // files ago: reclaimed meanwhile or not, it is asked for again.
        auto own = filled(500 + t * 100 + f % 3, static_cast<uint8_t>(t * 16 + f % 3));
        std::string key = "alice/t" + std::to_string(t) + "/f" + std::to_string(f);
        Manifest m = manifest_of(key, {common, own});
        Message answer = ask(s, p::PutManifest{m});
        auto* want = std::get_if<p::Want>(&answer);
        if (!want) {
          ++failures;
          continue;
        }
        for (const ChunkHash& h : want->hashes) {
          if (!std::holds_alternative<p::ChunkAck>(store(s, h, h == zembo_core::hash_chunk(common) ? common : own))) {
            ++failures;
          }
        }
        if (!std::holds_alternative<p::Ack>(ask(s, p::CommitManifest{key, DurabilityClass::Cached}))) ++failures;
        Manifest moved = m;
        moved.key = key + ".moved";
        auto* none = std::get_if<p::Want>(&(answer = ask(s, p::PutManifest{moved})));
        if (!none || !none->hashes.empty()) ++failures;
        if (!std::holds_alternative<p::Ack>(ask(other, p::DeleteManifest{key}))) ++failures;
        if (!std::holds_alternative<p::Ack>(ask(s, p::CommitManifest{moved.key, DurabilityClass::Cached}))) ++failures;
        if (f >= 1) {
          std::string old = "alice/t" + std::to_string(t) + "/f" + std::to_string(f - 1) + ".moved";
          if (!std::holds_alternative<p::Ack>(ask(other, p::DeleteManifest{old}))) ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  reclaimer.join();
  EXPECT_EQ(failures.load(), 0);
  auto all_read_back = [&] {
    Session alice = session("alice");
    std::vector<std::string> keys = list_all(alice, "alice/");
    EXPECT_EQ(keys.size(), static_cast<size_t>(kConnections));
    for (const auto& key : keys) {
      auto m = as<p::ManifestOk>(alice.handle(p::GetManifest{key})).manifest;
      for (const auto& c : m.chunks) {
        EXPECT_TRUE(std::holds_alternative<std::vector<uint8_t>>(alice.get_chunk(c.hash))) << key;
      }
    }
  };
  all_read_back();
  reclaimed += storage->reclaim().chunks;
  EXPECT_GE(reclaimed, static_cast<size_t>(kConnections));  // at least the last file's predecessor's own chunk
  reopen(sync);
  all_read_back();
}

}  // namespace
}  // namespace zembo_devserver
