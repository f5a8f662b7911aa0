// The QUIC transport over loopback: both roles, streams, flow control, stream credit, the close
// and stream failure texts, certificate and ALPN checks, keep-alive, UDP offload fallbacks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "proto/quic/conn_core.h"
#include "proto/quic/endpoint.h"
#include "proto/quic/runtime.h"
#include "proto/quic/trust.h"
#include "proto/testing/pki.h"

namespace zembo_proto::quic {
namespace {

using namespace std::chrono_literals;
using zembo_proto::testing::TestPki;
using Bytes = std::vector<uint8_t>;

sockaddr_storage loopback(uint16_t port, bool v6 = false) {
  sockaddr_storage a{};
  if (v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a);
    s->sin6_family = AF_INET6;
    s->sin6_addr = in6addr_loopback;
    s->sin6_port = htons(port);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&a);
    s->sin_family = AF_INET;
    s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s->sin_port = htons(port);
  }
  return a;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + (i >> 12));
  return b;
}

// What a test server does with each stream a client opens, chosen by the stream's first byte.
//   'E' echo everything up to the end of the stream
//   'F' send 3 bytes, then finish
//   'R' reset the stream with code 9
//   'X' close the connection with application code 7, reason "bye"
//   'H' hold the stream open until the client sends a byte and ends its side
Task<void> serve_stream(BiStream s, Connection* conn) {
  uint8_t mode = 0;
  if (!(co_await s.recv->read_exact({&mode, 1})).ok()) co_return;
  switch (mode) {
    case 'E': {
      uint8_t buf[65536];
      for (;;) {
        // Reads in pieces: a short final piece ends the stream.
        uint8_t len_bytes[4];
        auto r = co_await s.recv->read_exact(len_bytes);
        if (!r.ok()) break;
        uint32_t n;
        std::memcpy(&n, len_bytes, 4);
        Bytes data(n);
        if (!(co_await s.recv->read_exact(data)).ok()) co_return;
        if (!(co_await s.send->write_all(data)).ok()) co_return;
        (void)buf;
      }
      (void)co_await s.send->finish();
      break;
    }
    case 'F': {
      Bytes three = {1, 2, 3};
      (void)co_await s.send->write_all(three);
      (void)co_await s.send->finish();
      break;
    }
    case 'R':
      s.send->reset(9);
      break;
    case 'X':
      conn->close(7, "bye");
      break;
    case 'H': {
      uint8_t b;
      (void)co_await s.recv->read_exact({&b, 1});
      (void)co_await s.recv->read_exact({&b, 1});  // the client's end of stream
      (void)co_await s.send->finish();
      break;
    }
  }
}

Task<void> serve(std::unique_ptr<Connection> c) {
  std::shared_ptr<Connection> conn(std::move(c));
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) break;
    // Each stream runs by itself; the connection outlives it through the shared handle.
    Runtime::get().spawn([](BiStream st, std::shared_ptr<Connection> keep) -> Task<void> {
      co_await serve_stream(std::move(st), keep.get());
    }(std::move(*s), conn));
  }
}

struct Server {
  std::unique_ptr<ServerEndpoint> ep;
  explicit Server(const TestPki& pki, ServerOptions o = {}) {
    o.cert_file = pki.cert_file();
    o.key_file = pki.key_file();
    auto r = ServerEndpoint::bind(o, [](std::unique_ptr<Connection> c) { Runtime::get().spawn(serve(std::move(c))); });
    if (!r.ok()) ADD_FAILURE() << r.error().to_string();
    ep = std::move(r).value();
  }
  uint16_t port() const { return ep->port(); }
};

zembo_core::Result<std::unique_ptr<Connection>, std::string> dial(sockaddr_storage addr, const std::string& name,
                                                                  ClientOptions o = {}) {
  auto ep = ClientEndpoint::create(o);
  if (!ep.ok()) return zembo_core::Err{ep.error().to_string()};
  return block_on(ep.value()->connect(addr, name));
}

BiStream open(Connection& c, char mode) {
  auto s = block_on(c.open_bi());
  EXPECT_TRUE(s.ok()) << s.error();
  uint8_t m = uint8_t(mode);
  EXPECT_TRUE(block_on(s->send->write_all({&m, 1})).ok());
  return std::move(s).value();
}

Task<StreamResult> echo_piece(SendStream& s, const Bytes& data) {
  uint32_t n = uint32_t(data.size());
  uint8_t len[4];
  std::memcpy(len, &n, 4);
  auto r = co_await s.write_all(len);
  if (!r.ok()) co_return r;
  co_return co_await s.write_all(data);
}

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override { pki_.trust(); }
  TestPki pki_;
};

TEST_F(QuicTest, EchoOverIpv4AndIpv6) {
  Server server(pki_);
  struct Case {
    bool v6;
    const char* name;
  } cases[] = {{false, "127.0.0.1"}, {true, "::1"}, {false, "localhost"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dial(loopback(server.port(), c.v6), c.name);
    ASSERT_TRUE(conn.ok()) << conn.error();
    EXPECT_NE(conn.value()->tls_description().find("TLS1.3"), std::string::npos);
    EXPECT_NE(conn.value()->tls_description().find("AES"), std::string::npos);
    auto s = open(*conn.value(), 'E');
    Bytes data = pattern(1000);
    ASSERT_TRUE(block_on(echo_piece(*s.send, data)).ok());
    ASSERT_TRUE(block_on(s.send->finish()).ok());
    Bytes back(data.size());
    ASSERT_TRUE(block_on(s.recv->read_exact(back)).ok());
    EXPECT_EQ(back, data);
    uint8_t extra;
    auto end = block_on(s.recv->read_exact({&extra, 1}));
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().to_string(), "stream finished early (0 bytes read)");
    EXPECT_FALSE(conn.value()->is_closed());
  }
}

// Small writes complete before the runtime has sent them, up to a bound; a run of them larger than
// that bound still arrives whole and in order.
TEST_F(QuicTest, SmallWritesInARowArriveInOrder) {
  Server server(pki_);
  auto conn = dial(loopback(server.port()), "127.0.0.1");
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto s = open(*conn.value(), 'E');
  Bytes all;
  for (int i = 0; i < 300; ++i) {
    Bytes piece = pattern(700 + i);
    piece[0] = uint8_t(i);
    ASSERT_TRUE(block_on(echo_piece(*s.send, piece)).ok()) << i;
    all.insert(all.end(), piece.begin(), piece.end());
  }
  ASSERT_GT(all.size(), QuicSendStream::kEagerBytes);
  ASSERT_TRUE(block_on(s.send->finish()).ok());
  Bytes back(all.size());
  ASSERT_TRUE(block_on(s.recv->read_exact(back)).ok());
  EXPECT_TRUE(back == all);
  uint8_t extra;
  auto end = block_on(s.recv->read_exact({&extra, 1}));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().to_string(), "stream finished early (0 bytes read)");
}

// A 4 MiB piece must pass windows smaller than itself, 1 MiB per stream and 4 MiB for the
// connection (what a server may grant), and come back within the client's, and several streams must
// share the connection window.
TEST_F(QuicTest, ChunkSizedTransfersPassFlowControl) {
  ServerOptions small;
  small.stream_window = 1 << 20;
  small.connection_window = 4 << 20;
  Server server(pki_, small);
  auto conn = dial(loopback(server.port()), "127.0.0.1");
  ASSERT_TRUE(conn.ok()) << conn.error();
  Bytes data = pattern(4 << 20);
  std::vector<BiStream> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(open(*conn.value(), 'E'));
  for (auto& s : streams) {
    ASSERT_TRUE(block_on(echo_piece(*s.send, data)).ok());
    Bytes back(data.size());
    ASSERT_TRUE(block_on(s.recv->read_exact(back)).ok());
    EXPECT_TRUE(back == data);
  }
}

// Answers that nobody reads yet must not hold up a stream that is being read: each one's own
// window bounds what waits in it, and the connection's credit for those bytes comes back as they
// arrive. Here four unread answers fill the client's whole connection window.
TEST_F(QuicTest, UnreadAnswersLeaveConnectionCreditForTheStreamBeingRead) {
  Server server(pki_);
  auto conn = dial(loopback(server.port()), "127.0.0.1");
  ASSERT_TRUE(conn.ok()) << conn.error();
  Bytes data = pattern(4 << 20);
  std::vector<BiStream> unread;
  for (int i = 0; i < 4; ++i) {
    unread.push_back(open(*conn.value(), 'E'));
    ASSERT_TRUE(block_on(echo_piece(*unread.back().send, data)).ok());
  }
  auto s = open(*conn.value(), 'E');
  Bytes piece = pattern(1 << 20);
  ASSERT_TRUE(block_on(echo_piece(*s.send, piece)).ok());
  Bytes back(piece.size());
  auto read = std::async(std::launch::async, [&] { return block_on(s.recv->read_exact(back)); });
  if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waits for connection credit that unread answers hold";
    conn.value()->close(0, "");
  }
  ASSERT_TRUE(read.get().ok());
  EXPECT_TRUE(back == piece);
  // The unread answers are whole.
  for (auto& u : unread) {
    Bytes got(data.size());
    ASSERT_TRUE(block_on(u.recv->read_exact(got)).ok());
    EXPECT_TRUE(got == data);
  }
}

// A kernel or device that refuses segmented sends (UDP GSO) must cost nothing but the offload: the
// refused packets go again one by one, and the socket never segments again.
TEST_F(QuicTest, RefusedSegmentationFallsBackToSingleDatagrams) {
  {
    UdpSocket probe(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe.segments()) GTEST_SKIP() << "this kernel has no UDP segmentation offload";
  }
  Server server(pki_);
  for (int err : {EIO, EINVAL, ENOPROTOOPT}) {
    SCOPED_TRACE(err);
    auto conn = dial(loopback(server.port()), "127.0.0.1");
    ASSERT_TRUE(conn.ok()) << conn.error();
    uint64_t before = gso_fallbacks();
    inject_gso_failure(err);
    Bytes data = pattern(3 << 20);
    auto s = open(*conn.value(), 'E');
    ASSERT_TRUE(block_on(echo_piece(*s.send, data)).ok());
    Bytes back(data.size());
    ASSERT_TRUE(block_on(s.recv->read_exact(back)).ok());
    EXPECT_TRUE(back == data);
    EXPECT_EQ(gso_fallbacks(), before + 1);
  }
}

// What one receive may hold with UDP receive offload: datagrams of one size back to back, the last
// one possibly shorter.
TEST(DatagramSplit, CutsCoalescedReceivesAtTheSegmentSize) {
  struct Case {
    size_t len, seg;
    std::vector<size_t> sizes;
  } cases[] = {
      {1200, 0, {1200}},                  // no offload: one datagram
      {1200, 1200, {1200}},               // one full segment
      {1000, 1200, {1000}},               // a lone short datagram
      {3600, 1200, {1200, 1200, 1200}},   // exact multiple
      {2900, 1200, {1200, 1200, 500}},    // shorter last one
      {1201, 1200, {1200, 1}},
  };
  Bytes buf = pattern(4000);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.len << "/" << c.seg);
    std::vector<size_t> sizes;
    const uint8_t* next = buf.data();
    for_each_datagram(buf.data(), c.len, c.seg, [&](const uint8_t* d, size_t n) {
      EXPECT_EQ(d, next);
      next = d + n;
      sizes.push_back(n);
    });
    EXPECT_EQ(sizes, c.sizes);
  }
}

// Reads land straight in the reader's memory. A read given up before its bytes come must never
// write into that memory (freed here; the address sanitizer build catches a late write), and the
// bytes it did not take go to the next read.
TEST_F(QuicTest, AnAbandonedReadLeavesItsBufferAlone) {
  Server server(pki_);
  auto conn = dial(loopback(server.port()), "127.0.0.1");
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto s = open(*conn.value(), 'E');
  {
    auto buf = std::make_unique<Bytes>(1000);
    auto read = s.recv->read_exact(*buf);
    auto parker = std::make_shared<ThreadParker>();
    EXPECT_FALSE(read.poll(Waker(parker)));
    // The runtime runs what is posted in order: once a no-op posted now has run, it has taken the
    // read up.
    std::promise<void> ran;
    Runtime::get().post([&ran] { ran.set_value(); });
    ran.get_future().wait();
  }
  Bytes data = pattern(1000);
  ASSERT_TRUE(block_on(echo_piece(*s.send, data)).ok());
  // The echo is back before anyone reads again: an echo on a second stream, sent after it and
  // answered after it over the same loopback path, has been read whole.
  auto later = open(*conn.value(), 'E');
  Bytes probe = pattern(10);
  ASSERT_TRUE(block_on(echo_piece(*later.send, probe)).ok());
  Bytes probe_back(probe.size());
  ASSERT_TRUE(block_on(later.recv->read_exact(probe_back)).ok());
  Bytes back(data.size());
  ASSERT_TRUE(block_on(s.recv->read_exact(back)).ok());
  EXPECT_EQ(back, data);
}

TEST_F(QuicTest, OpeningWaitsForStreamCreditInsteadOfFailing) {
  ServerOptions o;
  o.max_streams = 2;
  Server server(pki_, o);
  auto conn = dial(loopback(server.port()), "127.0.0.1");
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto a = open(*conn.value(), 'H');
  auto b = open(*conn.value(), 'H');
  auto third = conn.value()->open_bi();
  auto parker = std::make_shared<ThreadParker>();
  Waker w(parker);
  EXPECT_FALSE(third.poll(w));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(third.poll(w)) << "the third stream opened beyond the peer's credit";
  // Ending one stream on both sides gives its credit back.
  uint8_t bye = 0;
  ASSERT_TRUE(block_on(a.send->write_all({&bye, 1})).ok());
  ASSERT_TRUE(block_on(a.send->finish()).ok());
  uint8_t end;
  EXPECT_FALSE(block_on(a.recv->read_exact({&end, 1})).ok());
  while (!third.poll(w)) parker->park();
  auto s = third.take();
  ASSERT_TRUE(s.ok()) << s.error();
}

TEST_F(QuicTest, StreamFailureTexts) {
  Server server(pki_);
  auto conn = dial(loopback(server.port()), "127.0.0.1");
  ASSERT_TRUE(conn.ok()) << conn.error();
  {
    auto s = open(*conn.value(), 'F');
    Bytes buf(10);
    auto r = block_on(s.recv->read_exact(buf));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "stream finished early (3 bytes read)");
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), (Bytes{1, 2, 3}));
  }
  {
    // The bytes after a read's last one are taken by the next read, and count in its early end.
    auto s = open(*conn.value(), 'F');
    uint8_t first = 0;
    ASSERT_TRUE(block_on(s.recv->read_exact({&first, 1})).ok());
    EXPECT_EQ(first, 1);
    Bytes buf(10);
    auto r = block_on(s.recv->read_exact(buf));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "stream finished early (2 bytes read)");
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2), (Bytes{2, 3}));
    auto after = block_on(s.recv->read_exact(buf));
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().to_string(), "stream finished early (0 bytes read)");
  }
  {
    auto s = open(*conn.value(), 'R');
    Bytes buf(10);
    auto r = block_on(s.recv->read_exact(buf));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "stream reset by peer: error 9");
  }
  {
    auto s = open(*conn.value(), 'E');
    ASSERT_TRUE(block_on(s.send->finish()).ok());
    uint8_t b = 1;
    auto again = block_on(s.send->write_all({&b, 1}));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().to_string(), "closed stream");
  }
  EXPECT_FALSE(conn.value()->is_closed());
  {
    auto s = open(*conn.value(), 'X');
    Bytes buf(10);
    auto r = block_on(s.recv->read_exact(buf));
    ASSERT_FALSE(r.ok());
    // The peer's reason, not a bare "connection lost": a server that refuses under load says why.
    EXPECT_EQ(r.error().to_string(), "closed by peer: error 7: bye");
    EXPECT_TRUE(conn.value()->is_closed());
    EXPECT_EQ(conn.value()->close_reason(), "closed by peer: error 7: bye");
    EXPECT_EQ(conn.value()->peer_close_text(), "closed by peer: error 7: bye");
    auto w = block_on(s.send->write_all(buf));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().to_string(), "closed by peer: error 7: bye");
    auto more = block_on(conn.value()->open_bi());
    ASSERT_FALSE(more.ok());
    EXPECT_EQ(more.error(), "closed by peer: error 7: bye");
  }
}

TEST_F(QuicTest, LocalCloseIsSeenByThePeerAndLocally) {
  std::shared_ptr<Pending<std::string>> seen = std::make_shared<Pending<std::string>>();
  ServerOptions o;
  o.cert_file = pki_.cert_file();
  o.key_file = pki_.key_file();
  auto ep = ServerEndpoint::bind(o, [seen](std::unique_ptr<Connection> c) {
    Runtime::get().spawn([](std::unique_ptr<Connection> c, std::shared_ptr<Pending<std::string>> seen) -> Task<void> {
      auto s = co_await c->accept_bi();
      if (s) {
        uint8_t b;
        if ((co_await s->recv->read_exact({&b, 1})).ok()) (void)co_await s->send->write_all({&b, 1});
      }
      auto none = co_await c->accept_bi();
      seen->set(none ? std::string("another stream") : c->close_reason());
    }(std::move(c), seen));
  });
  ASSERT_TRUE(ep.ok());
  auto conn = dial(loopback(ep.value()->port()), "127.0.0.1");
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Only a peer that has seen the handshake through hears of the close: wait for an answer first.
  auto s = block_on(conn.value()->open_bi());
  ASSERT_TRUE(s.ok());
  uint8_t b = 1;
  ASSERT_TRUE(block_on(s->send->write_all({&b, 1})).ok());
  ASSERT_TRUE(block_on(s->recv->read_exact({&b, 1})).ok());
  conn.value()->close(3, "done");
  auto text = block_on([](std::shared_ptr<Pending<std::string>> p) -> Task<std::string> {
    co_return co_await wait_value(p);
  }(seen));
  EXPECT_EQ(text, "closed by peer: error 3: done");
  EXPECT_TRUE(conn.value()->is_closed());
  EXPECT_EQ(conn.value()->close_reason(), "closed");
  // Nothing came from the peer: its streams just lost their connection.
  EXPECT_EQ(conn.value()->peer_close_text(), "");
  auto after = block_on(s->recv->read_exact({&b, 1}));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().to_string(), "connection lost");
}

TEST_F(QuicTest, HandshakeRefusals) {
  TestPki other;                          // an unrelated CA
  TestPki wrong_name({"other.example"});  // trusted CA, certificate for another name
  Server server(pki_);
  Server misnamed(wrong_name);
  ServerOptions h3;
  h3.alpn = "h3";
  Server offers_h3(pki_, h3);
  ServerOptions none;
  none.alpn = "";
  Server offers_nothing(pki_, none);

  struct Case {
    const char* what;
    const TestPki* trusted;
    uint16_t port;
    const char* name;
    const char* text;
  } cases[] = {
      {"untrusted CA", &other, server.port(), "127.0.0.1",
       "the cryptographic handshake failed: error 42: untrusted peer certificate: its issuer is unknown"},
      {"name not in certificate", &pki_, server.port(), "other.example",
       "the cryptographic handshake failed: error 42: untrusted peer certificate: it is for another name than the "
       "server's"},
      {"certificate for another name", &wrong_name, misnamed.port(), "127.0.0.1",
       "the cryptographic handshake failed: error 42: untrusted peer certificate: it is for another name than the "
       "server's"},
      {"server offers only h3", &pki_, offers_h3.port(), "127.0.0.1",
       "aborted by peer: the cryptographic handshake failed: error 120"},
      {"server selects no protocol", &pki_, offers_nothing.port(), "127.0.0.1",
       "the cryptographic handshake failed: error 120: peer did not select application protocol zembo/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.trusted->trust();
    auto conn = dial(loopback(c.port), c.name);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error(), c.text);
  }
}

// The sign-in screen shows any failure whose text holds "invalid" (in any case) or "401" as a wrong
// password, so no certificate problem may be worded so: each must say what is wrong instead.
TEST(UntrustedCertificateText, NamesEachProblemAndNeverReadsAsAWrongPassword) {
  const std::pair<unsigned, std::string> named[] = {
      {GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNER_NOT_FOUND, "its issuer is unknown"},
      {GNUTLS_CERT_INVALID | GNUTLS_CERT_EXPIRED | GNUTLS_CERT_UNEXPECTED_OWNER,
       "it is for another name than the server's, it has expired"},
      {GNUTLS_CERT_INVALID, "it does not verify"},
  };
  for (const auto& [status, problems] : named) {
    EXPECT_EQ(untrusted_certificate_text(status), "untrusted peer certificate: " + problems);
  }
  for (unsigned bit = 0; bit < 32; ++bit) {
    std::string text = untrusted_certificate_text(GNUTLS_CERT_INVALID | (1u << bit));
    SCOPED_TRACE(text);
    std::string lower = text;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("invalid"), std::string::npos);
    EXPECT_EQ(text.find("401"), std::string::npos);
  }
}

TEST_F(QuicTest, RefusedBeforeSending) {
  auto bracketed = dial(loopback(7443, true), "[::1]");
  ASSERT_FALSE(bracketed.ok());
  EXPECT_EQ(bracketed.error(), "invalid server name: [::1]");
  auto port0 = dial(loopback(0), "127.0.0.1");
  ASSERT_FALSE(port0.ok());
  EXPECT_EQ(port0.error(), "invalid remote address: 127.0.0.1:0");
}

TEST_F(QuicTest, SilentPeerEndsWithTimedOut) {
  // A bound UDP socket that never answers.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ClientOptions o;
  o.idle_timeout_ns = 1'000'000'000;
  auto conn = dial(loopback(ntohs(a.sin_port)), "127.0.0.1", o);
  close(fd);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), "timed out");
}

// The server forgets a connection after 3 s of silence; keep-alive packets every second keep it.
TEST_F(QuicTest, KeepAliveOutlivesThePeersIdleTimeout) {
  ServerOptions o;
  o.idle_timeout_ns = 3'000'000'000;
  Server server(pki_, o);
  ClientOptions with;
  with.keep_alive_ns = 1'000'000'000;
  ClientOptions without;
  without.keep_alive_ns = 0;
  auto kept = dial(loopback(server.port()), "127.0.0.1", with);
  auto dropped = dial(loopback(server.port()), "127.0.0.1", without);
  ASSERT_TRUE(kept.ok()) << kept.error();
  ASSERT_TRUE(dropped.ok()) << dropped.error();
  std::this_thread::sleep_for(4500ms);
  EXPECT_TRUE(dropped.value()->is_closed());
  EXPECT_EQ(dropped.value()->close_reason(), "timed out");
  ASSERT_FALSE(kept.value()->is_closed()) << kept.value()->close_reason();
  auto s = open(*kept.value(), 'E');
  Bytes data = pattern(10);
  ASSERT_TRUE(block_on(echo_piece(*s.send, data)).ok());
  Bytes back(10);
  ASSERT_TRUE(block_on(s.recv->read_exact(back)).ok());
  EXPECT_EQ(back, data);
}

TEST_F(QuicTest, ExtraCaFileProblemsAreSetupErrors) {
  setenv("ZEMBO_EXTRA_CA_FILE", "/nonexistent/ca.pem", 1);
  auto ep = ClientEndpoint::create();
  ASSERT_FALSE(ep.ok());
  EXPECT_EQ(ep.error().to_string(),
            "setting up the client endpoint: loading trust anchors: reading /nonexistent/ca.pem: No such file or directory");
  EXPECT_GT(builtin_root_count(), 100u);
}

}  // namespace
}  // namespace zembo_proto::quic
