// The devserver over loopback QUIC with the real client: the three sign-in forms, refusals,
// capabilities, announced parallelism, persistence across restarts, hostile bytes, the command line.
#include "devserver/server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "devserver/flood_peer.h"
#include "devserver/test_support.h"
#include "devserver/util.h"
#include "core/chunk.h"
#include "ffi/connection.h"
#include "proto/net.h"
#include "proto/quic/endpoint.h"
#include "proto/wire.h"
#include "proto/testing/pki.h"

namespace zembo_devserver {
namespace {

using zembo_ffi::ZemboConnection;
using zembo_ffi::ZemboError;
using zembo_proto::block_on;

constexpr const char* kPhoto = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override { pki_.trust(); }

  void start(uint16_t parallelism = 16, size_t max_connections = 1024, size_t max_unauthenticated = 64,
             uint64_t hello_timeout_ns = 10ull * 1000000000, uint32_t kdf_iterations = 1000) {
    start_with([&](ServerConfig& cfg) {
      cfg.parallelism = parallelism;
      cfg.max_connections = max_connections;
      cfg.max_unauthenticated = max_unauthenticated;
      cfg.hello_timeout_ns = hello_timeout_ns;
      cfg.accounts.kdf_iterations = kdf_iterations;
    });
  }
  // The server with the defaults of ServerConfig (but any free port and cheap key derivations),
  // changed by tweak.
  void start_with(const std::function<void(ServerConfig&)>& tweak) {
    server_.reset();
    ServerConfig cfg;
    cfg.data_dir = dir_.path();
    cfg.port = 0;
    cfg.cert_file = pki_.cert_file();
    cfg.key_file = pki_.key_file();
    cfg.accounts.kdf_iterations = 1000;
    tweak(cfg);
    auto s = DevServer::start(cfg);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
  }

  void add_users() {
    ASSERT_TRUE(server_->accounts().create_user("alice", "alice@example.ch", "correct horse", false).ok());
    ASSERT_TRUE(server_->accounts().create_user("root", "root@example.ch", "s3cret", true).ok());
    ASSERT_TRUE(server_->accounts().set_photo("alice", kPhoto).ok());
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // A QUIC connection to the server that has said nothing yet, from the loopback address `from`
  // ("::" speaks from 127.0.0.1, as every client of this process does).
  std::unique_ptr<zembo_proto::quic::Connection> raw_connect(const char* from = "::") {
    zembo_proto::quic::ClientOptions options;
    options.local_address = from;
    auto ep = zembo_proto::quic::ClientEndpoint::create(options);
    EXPECT_TRUE(ep.ok()) << ep.error().to_string();
    if (!ep.ok()) return nullptr;
    sockaddr_storage a{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(server_->port());
    auto conn = block_on(ep.value()->connect(a, "127.0.0.1"));
    EXPECT_TRUE(conn.ok()) << conn.error();
    return conn.ok() ? std::move(conn).value() : nullptr;
  }

  zembo_proto::testing::TestPki pki_;
  ScratchDir dir_;
  std::unique_ptr<DevServer> server_;
};

TEST_F(DevServerTest, PasswordTokenAndPhotoSignIn) {
  start();
  add_users();
  auto login = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(login.ok()) << login.error().to_string();
  auto& c = login.value()->client();
  EXPECT_EQ(c.identity(), std::optional<std::string>("alice@example.ch"));
  EXPECT_EQ(c.home_bucket(), std::optional<std::string>("alice"));
  EXPECT_FALSE(c.is_admin());
  EXPECT_EQ(c.parallelism(), 16);
  ASSERT_TRUE(c.granted_token());
  EXPECT_FALSE(c.granted_token()->empty());

  auto by_token = block_on(ZemboConnection::connect(addr(), *c.granted_token()));
  ASSERT_TRUE(by_token.ok()) << by_token.error().to_string();
  EXPECT_EQ(by_token.value()->client().home_bucket(), std::optional<std::string>("alice"));
  EXPECT_EQ(by_token.value()->client().granted_token(), c.granted_token());

  auto by_photo = block_on(ZemboConnection::recover(addr(), "alice@example.ch", kPhoto));
  ASSERT_TRUE(by_photo.ok()) << by_photo.error().to_string();
  EXPECT_EQ(by_photo.value()->client().identity(), std::optional<std::string>("alice@example.ch"));

  auto admin = block_on(ZemboConnection::login(addr(), "root@example.ch", "s3cret"));
  ASSERT_TRUE(admin.ok()) << admin.error().to_string();
  EXPECT_TRUE(admin.value()->client().is_admin());
  EXPECT_EQ(admin.value()->client().home_bucket(), std::optional<std::string>("root"));
}

TEST_F(DevServerTest, WrongCredentialsAllGetTheSameRefusal) {
  start();
  add_users();
  struct Case {
    const char* what;
    std::vector<uint8_t> auth;
  } cases[] = {
      {"wrong password", zembo_proto::login_auth("alice@example.ch", "wrong")},
      {"unknown e-mail", zembo_proto::login_auth("nobody@example.ch", "correct horse")},
      {"wrong photo", zembo_proto::photo_auth("alice@example.ch", std::string(64, '0'))},
      {"unknown token", {'n', 'o', 'p', 'e'}},
      {"empty", {}},
      {"login without separators", {'l', 'o', 'g', 'i', 'n'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = block_on(ZemboConnection::open(addr(), c.auth));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error(), ZemboError::server(401, "invalid credentials"));
  }
}

TEST_F(DevServerTest, AnnouncedParallelismIsConfigurable) {
  start(5);
  add_users();
  auto c = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c.value()->client().parallelism(), 5);
}

TEST_F(DevServerTest, AccountsAndTokensSurviveARestart) {
  start();
  add_users();
  auto first = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(first.ok());
  std::string token = *first.value()->client().granted_token();
  first = zembo_core::Err{ZemboError::other("dropped")};
  start();
  auto again = block_on(ZemboConnection::connect(addr(), token));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again.value()->client().home_bucket(), std::optional<std::string>("alice"));
}

TEST_F(DevServerTest, RequestsAfterHelloReachTheSession) {
  start();
  add_users();
  auto c = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(c.ok());
  auto outside = block_on(c.value()->client().control().call(zembo_proto::Stat{"root/x"}));
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().kind, zembo_proto::ClientError::Kind::ServerError);
  EXPECT_EQ(outside.error().code, 403);
  auto missing = block_on(c.value()->client().control().call(zembo_proto::Stat{"alice/none"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "server error 404: no such key");
}

// Junk on the control stream ends that client's connection, never the server.
TEST_F(DevServerTest, SurvivesHostileBytes) {
  start();
  add_users();
  std::vector<std::vector<uint8_t>> junk = {
      {0xff, 0xff, 0xff, 0xff},                    // a frame far above the limit
      {0x03, 0x00, 0x00, 0x00, 0x07, 0x01, 0x02},  // an unknown frame version
      {0x02, 0x00, 0x00, 0x00, 0x00, 0x63},        // an unknown message
      {0x01, 0x00},                                // a frame cut short
  };
  for (const auto& bytes : junk) {
    auto conn = raw_connect();
    ASSERT_TRUE(conn);
    auto s = block_on(conn->open_bi());
    ASSERT_TRUE(s.ok());
    // The server may close before all of it is written: only what it answers matters.
    (void)block_on(s->send->write_all(bytes));
    (void)block_on(s->send->finish());
    uint8_t b;
    EXPECT_FALSE(block_on(s->recv->read_exact({&b, 1})).ok());
    for (int i = 0; i < 500 && !conn->is_closed(); ++i) usleep(10000);
    EXPECT_EQ(conn->close_reason(), "closed by peer: error 1: malformed Hello");
  }
  auto fine = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(fine.ok()) << fine.error().to_string();
}

std::vector<uint8_t> le32(uint32_t n) {
  return {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
}

// Resident memory of this process, where the server runs.
uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Waits (a bounded time) until conn is closed and gives its close reason.
std::string closed_reason(zembo_proto::quic::Connection& conn) {
  for (int i = 0; i < 500 && !conn.is_closed(); ++i) usleep(10000);
  return conn.is_closed() ? conn.close_reason() : "still open";
}

zembo_core::ChunkHash numbered_hash(uint32_t i) {
  zembo_core::ChunkHash h;
  h.bytes.fill(0xc4);
  std::memcpy(h.bytes.data(), &i, sizeof i);
  return h;
}

// Peers that declare large frames, open connections and never sign in, or sign in and open chunk
// streams for chunks they never send: what the server holds for them stays small, and a client that
// signed in before keeps working.
TEST_F(DevServerTest, HostilePeersNeitherExhaustMemoryNorStopOtherClients) {
  constexpr uint64_t MiB = 1024 * 1024;
  start(/*parallelism=*/4, /*max_connections=*/16, /*max_unauthenticated=*/6);
  add_users();
  auto alice = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(alice.ok()) << alice.error().to_string();
  auto& client = alice.value()->client();
  // This one signs in as well, to misbehave later.
  auto hostile = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(hostile.ok()) << hostile.error().to_string();
  const uint64_t before = resident_bytes();

  // A Hello declared at the protocol's limit (16 MiB) is refused before its body is read.
  for (int i = 0; i < 6; ++i) {
    auto conn = raw_connect();
    ASSERT_TRUE(conn);
    auto s = block_on(conn->open_bi());
    ASSERT_TRUE(s.ok());
    (void)block_on(s->send->write_all(le32(uint32_t(zembo_proto::FRAME_LIMIT))));
    EXPECT_EQ(closed_reason(*conn), "closed by peer: error 1: malformed Hello");
  }
  for (int i = 0; i < 500 && server_->connections().unauthenticated > 0; ++i) usleep(10000);
  ASSERT_EQ(server_->connections().unauthenticated, 0u);
  // Peers that start a Hello within bounds and never finish it take the places of connections that
  // have not signed in; one more is turned away.
  std::vector<std::unique_ptr<zembo_proto::quic::Connection>> waiting;
  std::vector<zembo_proto::BiStream> hellos;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(raw_connect());
    ASSERT_TRUE(waiting.back());
    auto s = block_on(waiting.back()->open_bi());
    ASSERT_TRUE(s.ok());
    auto prefix = le32(uint32_t(kHelloLimit));
    prefix.push_back(0);
    ASSERT_TRUE(block_on(s->send->write_all(prefix)).ok());
    hellos.push_back(std::move(s).value());
  }
  auto turned_away = raw_connect();
  ASSERT_TRUE(turned_away);
  EXPECT_EQ(closed_reason(*turned_away), "closed by peer: error 4: server busy: too many connections signing in");
  EXPECT_EQ(server_->connections().unauthenticated, 6u);

  // Signed in: a manifest of 40 chunks of 4 MiB is announced and each chunk's stream sends only its
  // header; so do 200 streams of chunks nobody announced. At most `parallelism` buffers exist.
  auto& h = hostile.value()->client();
  zembo_core::Manifest m;
  m.key = "alice/huge";
  for (uint32_t i = 0; i < 40; ++i) {
    m.chunks.push_back({numbered_hash(i), m.size, zembo_core::CHUNK_SIZE});
    m.size += zembo_core::CHUNK_SIZE;
  }
  auto want = block_on(h.control().call(zembo_proto::PutManifest{m}));
  ASSERT_TRUE(want.ok()) << want.error().to_string();
  std::vector<zembo_proto::BiStream> chunk_streams;
  auto open_with = [&](const zembo_core::ChunkHash& hash, uint64_t len, std::vector<uint8_t> data) {
    auto s = block_on(h.link().transport.open_bi());
    ASSERT_TRUE(s.ok()) << s.error();
    auto header = zembo_proto::encode_chunk_header(hash, len);
    ASSERT_TRUE(block_on(s->send->write_all(header)).ok());
    if (!data.empty()) {
      ASSERT_TRUE(block_on(s->send->write_all(data)).ok());
    }
    chunk_streams.push_back(std::move(s).value());
  };
  for (uint32_t i = 0; i < 40; ++i) open_with(numbered_hash(i), zembo_core::CHUNK_SIZE, {});
  for (uint32_t i = 0; i < 200; ++i) open_with(numbered_hash(1000 + i), zembo_core::CHUNK_SIZE, {});
  // A last unannounced chunk sent whole is refused with an answer: the server has read this far.
  open_with(numbered_hash(5000), 10, std::vector<uint8_t>(10, 7));
  ASSERT_TRUE(block_on(chunk_streams.back().send->finish()).ok());
  auto refused = block_on(zembo_proto::recv_message(*chunk_streams.back().recv));
  ASSERT_TRUE(refused.ok() && refused->has_value());
  EXPECT_EQ(**refused, zembo_proto::Message(zembo_proto::Error{409, "chunk not announced by a manifest"}));

  // The client that signed in first is served as before.
  auto missing = block_on(client.control().call(zembo_proto::Stat{"alice/none"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "server error 404: no such key");
  auto file = dir_.path() / "small.txt";
  std::ofstream(file) << "still working";
  auto put = block_on(alice.value()->put_file(file.string(), "alice/small.txt", nullptr));
  ASSERT_TRUE(put.ok()) << put.error().to_string();

  const uint64_t grown = resident_bytes() - std::min(before, resident_bytes());
  RecordProperty("resident_growth_mib", static_cast<int>(grown / MiB));
#if !defined(__SANITIZE_THREAD__)
  // The thread sanitizer keeps shadow memory and access history for what the server touches, which
  // says nothing about what the server itself holds.
  EXPECT_LT(grown, 48 * MiB) << "resident memory grew by " << grown / MiB << " MiB";
#endif

  // Once the peers that never signed in are gone, others sign in again.
  hellos.clear();
  waiting.clear();
  bool signed_in = false;
  for (int i = 0; i < 500 && !signed_in; ++i) {
    signed_in = block_on(ZemboConnection::login(addr(), "root@example.ch", "s3cret")).ok();
    if (!signed_in) usleep(10000);
  }
  EXPECT_TRUE(signed_in);
}

// Peers that hold a place among the connections signing in without ever signing in: one that opens
// no stream, one that starts a Hello and never ends it, one whose Hello was refused and that stays
// connected. Each is closed once its time to sign in is up and its place goes to someone else; a
// client that signed in stays.
TEST_F(DevServerTest, PeersThatDoNotSignInInTimeGiveTheirPlaceBack) {
  start(16, /*max_connections=*/16, /*max_unauthenticated=*/3, /*hello_timeout_ns=*/1'000'000'000);
  add_users();
  auto alice = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(alice.ok()) << alice.error().to_string();

  auto silent = raw_connect();
  ASSERT_TRUE(silent);
  auto partial = raw_connect();
  ASSERT_TRUE(partial);
  auto partial_hello = block_on(partial->open_bi());
  ASSERT_TRUE(partial_hello.ok());
  auto prefix = le32(64);
  prefix.push_back(0);
  ASSERT_TRUE(block_on(partial_hello->send->write_all(prefix)).ok());
  auto refused = raw_connect();
  ASSERT_TRUE(refused);
  auto refused_hello = block_on(refused->open_bi());
  ASSERT_TRUE(refused_hello.ok());
  zembo_proto::Hello hello;
  hello.auth = zembo_proto::login_auth("alice@example.ch", "wrong");
  ASSERT_TRUE(block_on(zembo_proto::send_message(*refused_hello->send, hello)).ok());
  auto answer = block_on(zembo_proto::recv_message(*refused_hello->recv));
  ASSERT_TRUE(answer.ok() && answer->has_value());
  EXPECT_EQ(**answer, zembo_proto::Message(zembo_proto::Error{401, "invalid credentials"}));
  EXPECT_EQ(server_->connections().unauthenticated, 3u);
  auto turned_away = raw_connect();
  ASSERT_TRUE(turned_away);
  EXPECT_EQ(closed_reason(*turned_away), "closed by peer: error 4: server busy: too many connections signing in");

  for (auto* conn : {silent.get(), partial.get(), refused.get()}) {
    EXPECT_EQ(closed_reason(*conn), "closed by peer: error 5: no sign-in in time");
  }
  for (int i = 0; i < 500 && server_->connections().unauthenticated > 0; ++i) usleep(10000);
  EXPECT_EQ(server_->connections().unauthenticated, 0u);
  auto later = block_on(ZemboConnection::login(addr(), "root@example.ch", "s3cret"));
  EXPECT_TRUE(later.ok()) << later.error().to_string();
  EXPECT_FALSE(alice.value()->client().is_closed());
  auto missing = block_on(alice.value()->client().control().call(zembo_proto::Stat{"alice/none"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "server error 404: no such key");
}

// PBKDF2 rounds that take about `seconds` each on this build and machine, as measured now.
uint32_t kdf_rounds_taking(double seconds) {
  const std::vector<uint8_t> salt(16, 7);
  auto t0 = std::chrono::steady_clock::now();
  (void)pbkdf2_hex("calibration", salt, 20'000);
  double per_round = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 20'000;
  return static_cast<uint32_t>(std::clamp(seconds / std::max(per_round, 1e-9), 20'000.0, 20'000'000.0));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The server's own check of a Hello's credentials is not the peer's time to sign in, however long the
// key derivation takes (a sanitizer build or a busy machine makes it seconds), and a refusal reaches
// the peer before the connection is closed for not signing in.
TEST_F(DevServerTest, ASlowCredentialCheckDoesNotUseUpTheTimeToSignIn) {
  // Key derivations of about a second each on this build and machine, against 200 ms to sign in.
  start(16, 1024, 64, /*hello_timeout_ns=*/200'000'000, kdf_rounds_taking(1.0));
  ASSERT_TRUE(server_->accounts().create_user("alice", "alice@example.ch", "correct horse", false).ok());

  auto alice = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(alice.ok()) << alice.error().to_string();
  auto wrong = block_on(ZemboConnection::login(addr(), "alice@example.ch", "wrong"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), ZemboError::server(401, "invalid credentials"));
  // The refused peer still goes once its time is up; the signed-in one stays.
  for (int i = 0; i < 500 && server_->connections().unauthenticated > 0; ++i) usleep(10000);
  EXPECT_EQ(server_->connections().unauthenticated, 0u);
  EXPECT_FALSE(alice.value()->client().is_closed());
}

// Signed-in connections count against the server's connection limit as well.
TEST_F(DevServerTest, ConnectionsOverTheLimitAreTurnedAway) {
  start(16, /*max_connections=*/2, /*max_unauthenticated=*/2);
  add_users();
  auto a = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  auto b = block_on(ZemboConnection::login(addr(), "root@example.ch", "s3cret"));
  ASSERT_TRUE(a.ok() && b.ok());
  auto third = raw_connect();
  ASSERT_TRUE(third);
  EXPECT_EQ(closed_reason(*third), "closed by peer: error 4: server busy: too many connections");
  auto c = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  EXPECT_FALSE(c.ok());
}

// What the server made of one Hello: its answer, or why it closed the connection instead.
struct HelloOutcome {
  // The connection and its control stream, open for as long as the caller keeps them.
  std::unique_ptr<zembo_proto::quic::Connection> conn;
  std::optional<zembo_proto::BiStream> control;
  std::optional<zembo_proto::Message> answer;
  std::string closed;  // the close reason, when no answer came
  double seconds = 0;  // from the start of the handshake to the answer or the close

  bool signed_in() const { return answer && std::holds_alternative<zembo_proto::HelloAck>(*answer); }
  bool refused_401() const {
    return answer && *answer == zembo_proto::Message(zembo_proto::Error{401, "invalid credentials"});
  }
};

// Hostile peers beside legitimate clients. An attacker speaks from another loopback address than
// the clients (127.0.0.1), as per-address limits could not tell them apart otherwise.
class FairnessTest : public DevServerTest {
 protected:
  // One Hello with auth from the loopback address `from`.
  HelloOutcome hello_from(const char* from, const std::vector<uint8_t>& auth) {
    HelloOutcome out;
    auto t0 = std::chrono::steady_clock::now();
    out.conn = raw_connect(from);
    if (!out.conn) return out;
    auto s = block_on(out.conn->open_bi());
    if (s.ok()) {
      zembo_proto::Hello hello;
      hello.auth = auth;
      if (block_on(zembo_proto::send_message(*s->send, hello)).ok()) {
        auto answer = block_on(zembo_proto::recv_message(*s->recv));
        if (answer.ok() && answer->has_value()) out.answer = std::move(**answer);
      }
      out.control = std::move(s).value();
    }
    if (!out.answer) out.closed = closed_reason(*out.conn);
    out.seconds = seconds_since(t0);
    return out;
  }

  // A password sign-in of the real client (from 127.0.0.1), timed; fails the test when refused.
  double timed_login(const std::string& email, const std::string& password) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = block_on(ZemboConnection::login(addr(), email, password));
    double t = seconds_since(t0);
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    return t;
  }
  double timed_token_sign_in(const std::string& token) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = block_on(ZemboConnection::connect(addr(), token));
    double t = seconds_since(t0);
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    return t;
  }
};

constexpr uint64_t kMiB = 1024 * 1024;

// The hostile-peer bound on what the server holds. Not under the sanitizers: the thread sanitizer's
// shadow memory and the address sanitizer's quarantine of freed blocks, which many short connections
// fill, say nothing about what the server itself holds.
void expect_bounded_growth(uint64_t before) {
  const uint64_t grown = resident_bytes() - std::min(before, resident_bytes());
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(grown, 48 * kMiB) << "resident memory grew by " << grown / kMiB << " MiB";
#else
  (void)grown;
#endif
}

// A legitimate sign-in beside a flood takes at most a second, as long as one takes without it on this
// machine and build; on a machine or build slow enough that one takes longer without a flood, it
// takes at most twice that.
double fair_bound(double quiet_seconds) { return std::max(1.0, 2 * quiet_seconds); }

// 64 half-sent Hellos from one address once took every place among the connections signing in.
// Now that address holds its share and no more, and clients elsewhere sign in as fast as without it.
TEST_F(FairnessTest, HalfSentHellosFromOneAddressLeaveRoomForOthers) {
  start_with([](ServerConfig& cfg) {
    cfg.max_unauthenticated = 64;
    cfg.max_unauthenticated_per_address = 8;
  });
  add_users();
  auto first = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  const std::string token = *first.value()->client().granted_token();
  const double quiet_token = timed_token_sign_in(token);
  const double quiet_password = timed_login("root@example.ch", "s3cret");
  const uint64_t before = resident_bytes();

  std::vector<std::unique_ptr<zembo_proto::quic::Connection>> attackers;
  std::vector<zembo_proto::BiStream> hellos;
  for (int i = 0; i < 64; ++i) {
    auto conn = raw_connect("127.0.0.2");
    ASSERT_TRUE(conn);
    if (auto s = block_on(conn->open_bi()); s.ok()) {
      auto prefix = le32(uint32_t(kHelloLimit));
      prefix.push_back(0);
      (void)block_on(s->send->write_all(prefix));
      hellos.push_back(std::move(s).value());
    }
    attackers.push_back(std::move(conn));
  }
  auto closed = [&] {
    return std::count_if(attackers.begin(), attackers.end(), [](auto& c) { return c->is_closed(); });
  };
  for (int i = 0; i < 500 && closed() < 56; ++i) usleep(10000);
  EXPECT_EQ(closed(), 56);
  for (auto& c : attackers) {
    if (c->is_closed()) {
      EXPECT_EQ(c->close_reason(), "closed by peer: error 4: too many connections signing in from this address");
    }
  }
  EXPECT_EQ(server_->connections().unauthenticated, 8u);

  const double flood_token = timed_token_sign_in(token);
  const double flood_password = timed_login("alice@example.ch", "correct horse");
  RecordProperty("quiet_token_ms", int(quiet_token * 1000));
  RecordProperty("flood_token_ms", int(flood_token * 1000));
  RecordProperty("quiet_password_ms", int(quiet_password * 1000));
  RecordProperty("flood_password_ms", int(flood_password * 1000));
  EXPECT_LT(flood_token, fair_bound(quiet_token));
  EXPECT_LT(flood_password, fair_bound(quiet_password));
  expect_bounded_growth(before);
}

// A flood of wrong passwords from one address once got 240 guesses in 20 s and made every sign-in
// wait for its key derivations. Now that address gets a few checks and then waits, refused at once
// without a derivation, and a sign-in from elsewhere, from an address the account knows or a new
// one, takes no longer than its own derivation. The flood comes from a process of its own, so that
// it loads the server and not this process's side of the connections.
TEST_F(FairnessTest, WrongPasswordFloodFromOneAddressSlowsNoOtherSignIn) {
  // Derivations long enough that waiting behind the flood's would show, short enough that a
  // sign-in's own stays well within the second on a busy machine.
  const uint32_t rounds = kdf_rounds_taking(0.15);
  start_with([&](ServerConfig& cfg) { cfg.accounts.kdf_iterations = rounds; });
  ASSERT_TRUE(server_->accounts().create_user("alice", "alice@example.ch", "correct horse", false).ok());
  auto first = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  const std::string token = *first.value()->client().granted_token();
  std::vector<double> quiet_runs;
  for (int i = 0; i < 3; ++i) quiet_runs.push_back(timed_login("alice@example.ch", "correct horse"));
  std::sort(quiet_runs.begin(), quiet_runs.end());
  const double quiet = quiet_runs[1];
  const double quiet_token = timed_token_sign_in(token);
  const uint64_t before = resident_bytes();

  auto t0 = std::chrono::steady_clock::now();
  FloodPeer flood(ZEMBO_FLOOD_PEER_EXE,
                  {"wrong-password", std::to_string(server_->port()), "127.0.0.2", "alice@example.ch", "32"});
  usleep(500'000);
  const double flood_known = timed_login("alice@example.ch", "correct horse");
  auto fresh = hello_from("127.0.0.3", zembo_proto::login_auth("alice@example.ch", "correct horse"));
  const double flood_token = timed_token_sign_in(token);
  const FloodCounts counts = flood.finish();
  const double flooded = seconds_since(t0);

  RecordProperty("quiet_ms", int(quiet * 1000));
  RecordProperty("flood_known_address_ms", int(flood_known * 1000));
  RecordProperty("flood_new_address_ms", int(fresh.seconds * 1000));
  RecordProperty("flood_token_ms", int(flood_token * 1000));
  RecordProperty("flood_attempts", int(counts.attempts));
  RecordProperty("flood_checks", int(counts.checks));
  EXPECT_LT(flood_known, fair_bound(quiet)) << "without the flood: " << quiet << " s";
  EXPECT_TRUE(fresh.signed_in()) << fresh.closed;
  EXPECT_LT(fresh.seconds, fair_bound(quiet)) << "without the flood: " << quiet << " s";
  EXPECT_LT(flood_token, fair_bound(quiet_token)) << "without the flood: " << quiet_token << " s";
  // Three free failures, then one check after each wait of 1, 2, 4 s ...: the fourth comes 1 s after
  // the third, the fifth 3 s after it, the k-th 2^(k-3) - 1 s after it.
  const auto most = static_cast<uint64_t>(3 + std::floor(std::log2(flooded + 1)) + 1);
  EXPECT_GE(counts.checks, 3u);
  EXPECT_LE(counts.checks, most) << "in " << flooded << " s of flood";
  EXPECT_GT(counts.waits, 0u);
  expect_bounded_growth(before);
}

// Guessing one account's password spread over several addresses makes every address wait that the
// account was never signed in from; an address it was signed in from, a token and another account
// go on as before.
TEST_F(FairnessTest, GuessingSpreadOverAddressesHoldsBackOnlyAddressesTheAccountDoesNotKnow) {
  start_with([](ServerConfig& cfg) {
    cfg.signin_backoff.free_failures = 0;
    cfg.signin_backoff.base_ns = 30ull * 1'000'000'000;  // outlasts the test
  });
  add_users();
  auto known = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(known.ok()) << known.error().to_string();
  const std::string token = *known.value()->client().granted_token();
  for (const char* attacker : {"127.0.0.2", "127.0.0.3"}) {
    EXPECT_TRUE(hello_from(attacker, zembo_proto::login_auth("alice@example.ch", "guess")).refused_401());
  }
  const std::string alice = "alice@example.ch", right = "correct horse";
  struct Case {
    const char* what;
    const char* from;
    std::vector<uint8_t> auth;
    const char* closed;  // the start of the close reason; nullptr: signed in
  } cases[] = {
      {"an attacker, with the right password", "127.0.0.2", zembo_proto::login_auth(alice, right),
       "closed by peer: error 6: too many failed sign-ins from this address, retry in 3"},
      {"a new address", "127.0.0.4", zembo_proto::login_auth(alice, right),
       "closed by peer: error 6: too many failed sign-ins for this account, retry in 6"},
      {"a new address, by photo", "127.0.0.4", zembo_proto::photo_auth(alice, kPhoto),
       "closed by peer: error 6: too many failed sign-ins for this account, retry in 6"},
      {"the known address", "::", zembo_proto::login_auth(alice, right), nullptr},
      {"a new address, with a token", "127.0.0.4", {token.begin(), token.end()}, nullptr},
      {"a new address, another account", "127.0.0.4", zembo_proto::login_auth("root@example.ch", "s3cret"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = hello_from(c.from, c.auth);
    if (c.closed) {
      EXPECT_TRUE(o.closed.starts_with(c.closed)) << o.closed;
    } else {
      EXPECT_TRUE(o.signed_in()) << o.closed;
    }
  }
}

// One account signed in as often as it may leaves the server to everyone else: its next connection
// is turned away with a reason, others sign in at once, and a place it gives back is its own again.
TEST_F(FairnessTest, OneAccountHoldingItsCapLeavesRoomForOthers) {
  start_with([](ServerConfig& cfg) {
    cfg.max_connections = 16;
    cfg.max_connections_per_account = 4;
  });
  add_users();
  ASSERT_TRUE(server_->accounts().create_user("mallory", "mallory@example.ch", "mine", false).ok());
  const double quiet = timed_login("root@example.ch", "s3cret");
  const uint64_t before = resident_bytes();
  std::vector<HelloOutcome> held;
  int refused = 0;
  for (int i = 0; i < 16; ++i) {
    auto o = hello_from("127.0.0.2", zembo_proto::login_auth("mallory@example.ch", "mine"));
    if (o.signed_in()) {
      held.push_back(std::move(o));
    } else {
      EXPECT_EQ(o.closed, "closed by peer: error 4: too many connections for this account");
      refused++;
    }
  }
  EXPECT_EQ(held.size(), 4u);
  EXPECT_EQ(refused, 12);

  std::vector<std::shared_ptr<ZemboConnection>> alice;
  for (int i = 0; i < 4; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_LT(seconds_since(t0), fair_bound(quiet));
    alice.push_back(std::move(c).value());
  }
  auto missing = block_on(alice.front()->client().control().call(zembo_proto::Stat{"alice/none"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "server error 404: no such key");

  held.pop_back();
  bool again = false;
  for (int i = 0; i < 500 && !again; ++i) {
    again = hello_from("127.0.0.2", zembo_proto::login_auth("mallory@example.ch", "mine")).signed_in();
    if (!again) usleep(10000);
  }
  EXPECT_TRUE(again);
  expect_bounded_growth(before);
}

// Share links name the port the server serves on.
TEST_F(DevServerTest, ShareLinksNameTheServedPort) {
  start();
  add_users();
  auto c = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  auto file = dir_.path() / "f.txt";
  std::ofstream(file) << "linked";
  ASSERT_TRUE(block_on(c.value()->put_file(file.string(), "alice/f.txt", nullptr)).ok());
  auto link = block_on(c.value()->make_link("alice/f.txt", 60));
  ASSERT_TRUE(link.ok()) << link.error().to_string();
  EXPECT_TRUE(link->url.starts_with("https://localhost:" + std::to_string(server_->port()) + "/s/")) << link->url;
}

TEST_F(DevServerTest, CommandLineCreatesAccountsFromAPasswordFile) {
  std::string exe = ZEMBO_DEVSERVER_EXE;
  std::string pwfile = (dir_.path() / "pw.txt").string();
  std::ofstream(pwfile) << "from a file\n";
  pid_t pid = fork();
  if (pid == 0) {
    execl(exe.c_str(), exe.c_str(), "add-user", "--data-dir", dir_.path().c_str(), "--name", "bob", "--email",
          "bob@example.ch", "--password-file", pwfile.c_str(), "--admin", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  start();
  auto c = block_on(ZemboConnection::login(addr(), "bob@example.ch", "from a file"));
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_TRUE(c.value()->client().is_admin());
}


// Waits (a bounded time) until the connection is closed and gives what the server said in closing it.
std::string closed_by_server(ZemboConnection& c) {
  for (int i = 0; i < 500 && !c.is_closed(); ++i) usleep(10000);
  return c.is_closed() ? c.client().link().transport.peer_close_text() : "still open";
}

std::string write_file(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
  return path.string();
}

// A connection belongs to the account it signed in to, not to its name: once the account is deleted
// the connection is closed, and an account made again under the name is out of its reach.
TEST_F(DevServerTest, ConnectionsOfADeletedAccountNeverReachANewAccountOfItsName) {
  start();
  add_users();
  ASSERT_TRUE(server_->accounts().create_user("erin", "erin@example.ch", "first erin", false).ok());
  auto old = block_on(ZemboConnection::login(addr(), "erin@example.ch", "first erin"));
  ASSERT_TRUE(old.ok()) << old.error().to_string();
  ZemboConnection& o = *old.value();
  ASSERT_TRUE(block_on(o.put_file(write_file(dir_.path() / "old.txt", "old erin"), "erin/old.txt", nullptr)).ok());

  auto root = block_on(ZemboConnection::login(addr(), "root@example.ch", "s3cret"));
  ASSERT_TRUE(root.ok()) << root.error().to_string();
  ASSERT_TRUE(block_on(root.value()->admin_delete_user("erin")).ok());
  ASSERT_TRUE(block_on(root.value()->admin_create_user("erin", "erin@example.ch", "second erin", false)).ok());
  auto fresh = block_on(ZemboConnection::login(addr(), "erin@example.ch", "second erin"));
  ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
  ZemboConnection& f = *fresh.value();
  ASSERT_TRUE(block_on(f.put_file(write_file(dir_.path() / "new.txt", "new erin"), "erin/new.txt", nullptr)).ok());

  // Nothing of the new account is listed, read, written or deleted through the old connection.
  EXPECT_FALSE(block_on(o.list("erin/")).ok());
  EXPECT_FALSE(block_on(o.stat("erin/new.txt")).ok());
  EXPECT_FALSE(block_on(o.get_file("erin/new.txt", (dir_.path() / "got.txt").string(), nullptr)).ok());
  EXPECT_FALSE(block_on(o.put_file(write_file(dir_.path() / "w.txt", "written"), "erin/w.txt", nullptr)).ok());
  EXPECT_FALSE(block_on(o.deleteKey("erin/new.txt")).ok());
  EXPECT_EQ(closed_by_server(o), "closed by peer: error 10: account deleted");
  // The new account holds what it stored itself, and nothing of the old one.
  auto keys = block_on(f.list("erin/"));
  ASSERT_TRUE(keys.ok()) << keys.error().to_string();
  EXPECT_EQ(*keys, std::vector<std::string>{"erin/new.txt"});
  EXPECT_FALSE(f.is_closed());
}

// A new password, set by the account or reset by an administrator, leaves no other token signing in
// and ends the connections that signed in with one; the connection that set its own password goes
// on with its token.
TEST_F(DevServerTest, ANewPasswordRevokesEveryTokenButTheChangingConnections) {
  start();
  add_users();
  auto sign_in = [&](const char* email, const char* password) {
    auto c = block_on(ZemboConnection::login(addr(), email, password));
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    return c.ok() ? std::move(c).value() : nullptr;
  };
  auto token_of = [](ZemboConnection& c) { return *c.client().granted_token(); };
  auto token_signs_in = [&](const std::string& token) { return block_on(ZemboConnection::connect(addr(), token)).ok(); };

  auto changing = sign_in("alice@example.ch", "correct horse");
  auto other = sign_in("alice@example.ch", "correct horse");
  auto by_photo = block_on(ZemboConnection::recover(addr(), "alice@example.ch", kPhoto));
  ASSERT_TRUE(changing && other && by_photo.ok());
  // A connection made with the changing connection's token, as the folder's host makes one.
  auto same_token = block_on(ZemboConnection::connect(addr(), token_of(*changing)));
  ASSERT_TRUE(same_token.ok());

  ASSERT_TRUE(block_on(changing->set_password("a new horse")).ok());
  EXPECT_FALSE(token_signs_in(token_of(*other)));
  EXPECT_FALSE(token_signs_in(token_of(*by_photo.value())));
  EXPECT_TRUE(token_signs_in(token_of(*changing)));
  EXPECT_EQ(closed_by_server(*other), "closed by peer: error 10: password changed");
  EXPECT_EQ(closed_by_server(*by_photo.value()), "closed by peer: error 10: password changed");
  EXPECT_TRUE(block_on(changing->list("alice/")).ok());
  EXPECT_TRUE(block_on(same_token.value()->list("alice/")).ok());
  EXPECT_FALSE(block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse")).ok());

  // An administrator's reset revokes them all; resetting one's own keeps one's own connection.
  auto root = sign_in("root@example.ch", "s3cret");
  auto root_elsewhere = sign_in("root@example.ch", "s3cret");
  ASSERT_TRUE(root && root_elsewhere);
  ASSERT_TRUE(block_on(root->admin_set_credentials("alice", "", "reset by root")).ok());
  EXPECT_FALSE(token_signs_in(token_of(*changing)));
  EXPECT_EQ(closed_by_server(*changing), "closed by peer: error 10: password reset");
  EXPECT_EQ(closed_by_server(*same_token.value()), "closed by peer: error 10: password reset");
  auto after_reset = sign_in("alice@example.ch", "reset by root");
  ASSERT_TRUE(after_reset);
  // Changing only the e-mail address revokes nothing.
  ASSERT_TRUE(block_on(root->admin_set_credentials("alice", "alice@example.org", "")).ok());
  EXPECT_TRUE(token_signs_in(token_of(*after_reset)));

  ASSERT_TRUE(block_on(root->admin_set_credentials("root", "", "root again")).ok());
  EXPECT_TRUE(token_signs_in(token_of(*root)));
  EXPECT_FALSE(token_signs_in(token_of(*root_elsewhere)));
  EXPECT_TRUE(block_on(root->admin_list_users()).ok());
}

// The chunk file of a chunk's data in the server's data directory.
std::filesystem::path chunk_file(const std::filesystem::path& data_dir, const std::string& contents) {
  std::string hex = zembo_core::hash_chunk(std::span(reinterpret_cast<const uint8_t*>(contents.data()), contents.size())).to_hex();
  return data_dir / "chunks" / hex.substr(0, 2) / hex;
}

// Deleted objects and deleted accounts give their disk space back, at the latest when the server
// starts again; a chunk that another account's object names stays.
TEST_F(DevServerTest, DeletedObjectsAndAccountsGiveTheirDiskSpaceBack) {
  start();
  add_users();
  ASSERT_TRUE(server_->accounts().create_user("erin", "erin@example.ch", "erin's", false).ok());
  auto erin = block_on(ZemboConnection::login(addr(), "erin@example.ch", "erin's"));
  auto alice = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(erin.ok() && alice.ok());
  const std::string deleted = "deleted by erin", kept_by_erin = "erin's own", shared = "both have it";
  for (auto [key, contents] : {std::pair{"erin/deleted", deleted}, {"erin/kept", kept_by_erin}, {"erin/shared", shared}}) {
    ASSERT_TRUE(block_on(erin.value()->put_file(write_file(dir_.path() / "up", contents), key, nullptr)).ok());
  }
  ASSERT_TRUE(block_on(alice.value()->put_file(write_file(dir_.path() / "up", shared), "alice/shared", nullptr)).ok());
  ASSERT_TRUE(block_on(erin.value()->deleteKey("erin/deleted")).ok());
  auto root = block_on(ZemboConnection::login(addr(), "root@example.ch", "s3cret"));
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(block_on(root.value()->admin_delete_user("erin")).ok());
  for (const auto& c : {deleted, kept_by_erin, shared}) ASSERT_TRUE(std::filesystem::exists(chunk_file(dir_.path(), c)));

  start();
  for (int i = 0; i < 3000 && (std::filesystem::exists(chunk_file(dir_.path(), deleted)) ||
                               std::filesystem::exists(chunk_file(dir_.path(), kept_by_erin)));
       ++i) {
    usleep(10000);
  }
  EXPECT_FALSE(std::filesystem::exists(chunk_file(dir_.path(), deleted)));
  EXPECT_FALSE(std::filesystem::exists(chunk_file(dir_.path(), kept_by_erin)));
  EXPECT_TRUE(std::filesystem::exists(chunk_file(dir_.path(), shared)));
  auto again = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(again.ok());
  auto got = block_on(again.value()->get_file("alice/shared", (dir_.path() / "got").string(), nullptr));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, shared.size());
}

// What a connection sent ahead of an upload, and has not committed, stays while chunks are reclaimed
// around it: the upload that follows sends only the rest.
TEST_F(DevServerTest, ChunksSentAheadOutlastReclamation) {
  start_with([](ServerConfig& cfg) { cfg.storage.reclaim_interval = std::chrono::milliseconds(1); });
  add_users();
  auto alice = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(alice.ok());
  std::string contents(zembo_core::CHUNK_SIZE + 1000, 'x');
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 131 / 7);
  std::string path = write_file(dir_.path() / "big", contents);
  auto ahead = block_on(alice.value()->upload_ahead(path, "alice/big", zembo_core::CHUNK_SIZE));
  ASSERT_TRUE(ahead.ok()) << ahead.error().to_string();
  ASSERT_EQ(*ahead, zembo_core::CHUNK_SIZE);
  usleep(200'000);  // time for reclamation to pass over it, many times
  auto put = block_on(alice.value()->put_file(path, "alice/big", nullptr));
  ASSERT_TRUE(put.ok()) << put.error().to_string();
  EXPECT_EQ(put->chunksTotal, 2u);
  EXPECT_EQ(put->chunksSent, 1u);
  auto got = block_on(alice.value()->get_file("alice/big", (dir_.path() / "got").string(), nullptr));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
}

}  // namespace
}  // namespace zembo_devserver
