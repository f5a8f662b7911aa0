// The open sequence of the connection object over real QUIC against a scripted peer: resolution,
// the TLS name, the handshake's answers and what each failure becomes.
#include "ffi/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "proto/testing/quic_peer.h"

namespace zembo_ffi {
namespace {

using namespace std::chrono_literals;
using zembo_proto::Error;
using zembo_proto::Hello;
using zembo_proto::HelloAck;
using zembo_proto::Message;
using zembo_proto::Want;
using zembo_proto::testing::PeerAction;
using zembo_proto::testing::QuicTestPeer;

// A peer that answers Hello with the given actions.
QuicTestPeer answering(std::vector<PeerAction> actions) {
  return QuicTestPeer([actions](const Message& m) {
    return std::holds_alternative<Hello>(m) ? actions : std::vector<PeerAction>{};
  });
}

PeerAction ack(std::vector<std::string> caps, uint16_t parallelism = 4) {
  return PeerAction::send(HelloAck{0, std::move(caps), parallelism});
}

ZemboConnection::Opened open(const std::string& server, const std::string& token = "tok") {
  return zembo_proto::block_on(ZemboConnection::connect(server, token));
}

TEST(OpenConnection, SendsHelloAndTakesTheAnsweredCapabilities) {
  QuicTestPeer peer = answering({ack({"identity=alice", "token=t2", "home=alice", "role=admin"}, 5)});
  auto c = open(peer.server(), "stored-token");
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  auto& client = c.value()->client();
  EXPECT_EQ(client.identity(), std::optional<std::string>("alice"));
  EXPECT_EQ(client.granted_token(), std::optional<std::string>("t2"));
  EXPECT_EQ(client.home_bucket(), std::optional<std::string>("alice"));
  EXPECT_TRUE(client.is_admin());
  EXPECT_EQ(client.parallelism(), 5);
  EXPECT_FALSE(client.is_closed());
  auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Message(Hello{0, {}, 16, std::vector<uint8_t>{'s', 't', 'o', 'r', 'e', 'd', '-', 't', 'o', 'k', 'e', 'n'}}));
}

TEST(OpenConnection, CapabilityEdgeCasesOverQuic) {
  struct Case {
    const char* what;
    std::vector<std::string> caps;
    uint16_t parallelism;
    std::optional<std::string> identity, token;
    bool admin;
    uint16_t want_parallelism;
  } cases[] = {
      {"first of each kind", {"token=", "identity=a", "identity=b"}, 5, "a", "", false, 5},
      {"admin with more letters", {"role=administrator"}, 1, std::nullopt, std::nullopt, false, 1},
      {"admin with a blank", {"role=admin "}, 1, std::nullopt, std::nullopt, false, 1},
      {"admin exactly", {"role=admin"}, 1, std::nullopt, std::nullopt, true, 1},
      {"parallelism 0", {}, 0, std::nullopt, std::nullopt, false, 1},
      {"duplicate capabilities", {"role=admin", "role=admin", "token=x", "token=y"}, 2, std::nullopt, "x", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QuicTestPeer peer = answering({ack(c.caps, c.parallelism)});
    auto conn = open(peer.server());
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    auto& client = conn.value()->client();
    EXPECT_EQ(client.identity(), c.identity);
    EXPECT_EQ(client.granted_token(), c.token);
    EXPECT_EQ(client.is_admin(), c.admin);
    EXPECT_EQ(client.parallelism(), c.want_parallelism);
  }
}

TEST(OpenConnection, HandshakeAnswersThatFail) {
  zembo_core::ChunkHash h{};
  h.bytes[0] = 0xab;
  Message want = Want{{h}};
  struct Case {
    const char* what;
    std::vector<PeerAction> actions;
    ZemboError error;
    std::string display;
  } cases[] = {
      {"Error 401", {PeerAction::send(Error{401, "invalid credentials"})}, ZemboError::server(401, "invalid credentials"),
       "server error 401: invalid credentials"},
      {"stream finished without an answer", {PeerAction::finish()}, ZemboError::other("stream closed"), "stream closed"},
      {"Want instead of HelloAck", {PeerAction::send(want)},
       ZemboError::other("protocol violation: unexpected message: " + zembo_proto::debug_string(want)),
       "protocol violation: unexpected message: " + zembo_proto::debug_string(want)},
      {"stream reset", {PeerAction::reset(5)}, ZemboError::other("i/o: stream reset by peer: error 5"),
       "i/o: stream reset by peer: error 5"},
      {"connection closed", {PeerAction::close(7, "no sign-in in time")},
       ZemboError::other("i/o: closed by peer: error 7: no sign-in in time"),
       "i/o: closed by peer: error 7: no sign-in in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QuicTestPeer peer = answering(c.actions);
    auto conn = open(peer.server());
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error(), c.error);
    EXPECT_EQ(conn.error().to_string(), c.display);
  }
}

TEST(OpenConnection, IsClosedOnceTheServerClosesAndStaysSo) {
  QuicTestPeer peer([](const Message& m) -> std::vector<PeerAction> {
    if (std::holds_alternative<Hello>(m)) return {ack({})};
    return {PeerAction::close(0, "")};
  });
  auto conn = open(peer.server());
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  EXPECT_FALSE(conn.value()->is_closed());
  // Any request makes the peer close the connection.
  auto answer = zembo_proto::block_on(conn.value()->client().control().call(zembo_proto::Stat{"k"}));
  EXPECT_FALSE(answer.ok());
  for (int i = 0; i < 200 && !conn.value()->is_closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(conn.value()->is_closed());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(conn.value()->is_closed());
}

TEST(OpenConnection, ServerTextsAndAddressFamilies) {
  QuicTestPeer peer = answering({ack({"identity=x"})});
  std::string port = std::to_string(peer.port());
  struct Case {
    std::string server;
    std::optional<std::string> error;  // display text; nullopt: connects
  } cases[] = {
      {"127.0.0.1:" + port, std::nullopt},  // IPv4 literal, no lookup; TLS name "127.0.0.1"
      {"localhost:" + port, std::nullopt},  // looked up
      {"::1:" + port, std::nullopt},        // IPv6, name "::1"
      {"[::1]:" + port, "connection failed: invalid server name: [::1]"},
      {"localhost", "connection failed: resolving localhost: invalid socket address"},
      {"localhost:99999", "connection failed: resolving localhost:99999: invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto conn = open(c.server);
    if (!c.error) {
      ASSERT_TRUE(conn.ok()) << conn.error().to_string();
      EXPECT_EQ(conn.value()->client().identity(), std::optional<std::string>("x"));
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().kind, ZemboError::Kind::Connect);
      EXPECT_EQ(conn.error().to_string(), *c.error);
    }
  }
  auto unknown = open("no-such-host.invalid:7443");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, ZemboError::Kind::Connect);
  EXPECT_EQ(unknown.error().text.rfind("resolving no-such-host.invalid:7443: failed to lookup address information: ", 0), 0u);
}

TEST(OpenConnection, CertificateAndProtocolRefusalsAreConnectErrors) {
  QuicTestPeer peer = answering({ack({})});
  {
    zembo_proto::testing::TestPki stranger;
    stranger.trust();
    auto conn = open(peer.server());
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().kind, ZemboError::Kind::Connect);
    // Named for what it is: the sign-in screen shows a text with "invalid" as a wrong password.
    EXPECT_EQ(conn.error().text,
              "the cryptographic handshake failed: error 42: untrusted peer certificate: its issuer is unknown");
  }
  peer.pki().trust();
  zembo_proto::quic::ServerOptions h3;
  h3.alpn = "h3";
  QuicTestPeer other_protocol([](const Message&) { return std::vector<PeerAction>{}; }, h3);
  auto conn = open(other_protocol.server());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().to_string(), "connection failed: aborted by peer: the cryptographic handshake failed: error 120");
}

TEST(OpenConnection, EndpointSetupFailureIsOther) {
  QuicTestPeer peer = answering({ack({})});
  setenv("ZEMBO_EXTRA_CA_FILE", "/nonexistent/ca.pem", 1);
  auto conn = open(peer.server());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), ZemboError::other("setting up the client endpoint: loading trust anchors: reading "
                                            "/nonexistent/ca.pem: No such file or directory"));
}

TEST(OpenConnection, LoginAndRecoverSendTheirForms) {
  QuicTestPeer peer = answering({ack({})});
  ASSERT_TRUE(zembo_proto::block_on(ZemboConnection::login(peer.server(), "a@x.ch", "pw")).ok());
  ASSERT_TRUE(zembo_proto::block_on(ZemboConnection::recover(peer.server(), "a@x.ch", "00ff")).ok());
  auto got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<Hello>(got[0]).auth, zembo_proto::login_auth("a@x.ch", "pw"));
  EXPECT_EQ(std::get<Hello>(got[1]).auth, zembo_proto::photo_auth("a@x.ch", "00ff"));
}

TEST(ZemboErrorConversion, FromClientError) {
  using zembo_proto::ClientError;
  EXPECT_EQ(ZemboError::from(ClientError::connect_failed("timed out")), ZemboError::connect("timed out"));
  EXPECT_EQ(ZemboError::from(ClientError::connect_failed("timed out")).to_string(), "connection failed: timed out");
  EXPECT_EQ(ZemboError::from(ClientError::server_error(404, "x")), ZemboError::server(404, "x"));
  EXPECT_EQ(ZemboError::from(ClientError::from_net(zembo_proto::NetError::stream_closed())),
            ZemboError::other("stream closed"));
  EXPECT_EQ(ZemboError::from(ClientError::local_io_errno(2)).to_string(), "i/o: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zembo_ffi
