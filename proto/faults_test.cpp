// The requests besides transfers against both peers, the in-memory one and the one over loopback
// QUIC: acknowledged classes, paged listings and a control stream cut inside an exchange; over QUIC,
// two requests under way at once, a download and a stat beside answers left unread, and a server
// that closes the connection with its reason. Transfers, folders and renames are in
// transfers_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/manifest.h"
#include "proto/files.h"
#include "proto/frame.h"
#include "proto/net.h"
#include "proto/requests.h"
#include "proto/wire.h"
#include "proto/testing/deadline.h"
#include "proto/testing/over_both_peers.h"
#include "proto/testing/quic_peer.h"

namespace zembo_proto {
namespace {

using testing::Fault;
using testing::OverBothPeers;
using testing::PeerKind;

constexpr uint64_t MiB = 1024 * 1024;

// The control requests of kind T that peer has received.
template <class T>
std::vector<T> requests_of(const testing::PeerUnderTest& peer) {
  std::vector<T> out;
  for (const Message& m : peer.requests()) {
    if (auto* t = std::get_if<T>(&m)) out.push_back(*t);
  }
  return out;
}

class RequestsOverBothPeers : public OverBothPeers<PeerKind> {};

// The class the peer acknowledges with shows in the upload's summary and in stat, in its text form.
TEST_P(RequestsOverBothPeers, TheAcknowledgedClassShowsAsItsText) {
  const std::pair<DurabilityClass, std::string> cases[] = {{DurabilityClass::Cached, "cached"},
                                                           {DurabilityClass::RamReplicated, "ram-replicated"},
                                                           {DurabilityClass::Wal, "wal"},
                                                           {DurabilityClass::Durable, "durable"}};
  testing::write_file(local("small"), testing::pattern_bytes(1000, 22));
  for (const auto& [cls, text] : cases) {
    SCOPED_TRACE(text);
    testing::PeerSetup setup;
    setup.durability = cls;
    ASSERT_NO_FATAL_FAILURE(start(std::move(setup)));
    auto sent = block_on(put_file(peer_->link(), local("small"), "alice/small", nullptr));
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    EXPECT_EQ(sent->durabilityClass, text);
    auto st = block_on(stat(peer_->control(), "alice/small"));
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(object_stat(*st).durabilityClass, text);
  }
}

// ---- listings ----

struct ListCase {
  const char* name;
  size_t page_size;
  Fault fault;
  std::string prefix;
  std::vector<std::string> keys;  // expected, when error is empty
  std::string error;
  size_t exchanges;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class Listing : public OverBothPeers<std::tuple<PeerKind, ListCase>> {};

TEST_P(Listing, FollowsCursorsToTheEnd) {
  const ListCase& c = std::get<1>(GetParam());
  testing::PeerSetup setup;
  setup.fault = c.fault;
  setup.list_page_size = c.page_size;
  ASSERT_NO_FATAL_FAILURE(start(std::move(setup)));
  for (const char* k : {"alice/a", "alice/b", "alice/c", "alice/d", "alice/e", "bob/x"}) peer_->put_object(k, {1});
  auto keys = block_on(list(peer_->control(), c.prefix));
  if (c.error.empty()) {
    ASSERT_TRUE(keys.ok()) << keys.error().to_string();
    EXPECT_EQ(*keys, c.keys);
  } else {
    ASSERT_FALSE(keys.ok());
    EXPECT_EQ(keys.error().to_string(), c.error);
  }
  // Every request carries the prefix unchanged, and each later one the cursor of the answer before.
  const auto lists = requests_of<List>(*peer_);
  ASSERT_EQ(lists.size(), c.exchanges);
  for (size_t i = 0; i < lists.size(); ++i) {
    EXPECT_EQ(lists[i].prefix, c.prefix);
    if (i == 0) {
      EXPECT_FALSE(lists[i].cursor.has_value());
    } else {
      EXPECT_EQ(lists[i].cursor, std::optional<std::string>(c.keys.at(i * c.page_size - 1)));
    }
  }
  expect_usable();
}

const std::vector<std::string> kAliceKeys = {"alice/a", "alice/b", "alice/c", "alice/d", "alice/e"};

INSTANTIATE_TEST_SUITE_P(
    Cases, Listing,
    ::testing::Combine(testing::kBothPeers,
                       ::testing::Values(ListCase{"OnePage", 1000, Fault::None, "alice/", kAliceKeys, "", 1},
                                         ListCase{"PagesOfTwo", 2, Fault::None, "alice/", kAliceKeys, "", 3},
                                         ListCase{"PagesOfOne", 1, Fault::None, "alice/", kAliceKeys, "", 5},
                                         ListCase{"Nothing", 2, Fault::None, "carol/", {}, "", 1},
                                         ListCase{"ErrorOnSecondPage", 2, Fault::ListErrorOnLaterPage, "alice/",
                                                  kAliceKeys, "server error 503: page lost", 2})),
    testing::case_and_peer<ListCase>);

INSTANTIATE_TEST_SUITE_P(Peers, RequestsOverBothPeers, testing::kBothPeers, testing::peer_only);

// Over a real transport, both requests are on their way at once (in memory, control_test.cpp holds
// the first answer back to show the order).
class ConcurrentRequests : public OverBothPeers<PeerKind> {};

TEST_P(ConcurrentRequests, TwoStatsStartedTogetherEachGetTheirOwnAnswer) {
  ASSERT_NO_FATAL_FAILURE(start());
  peer_->put_object("alice/small", testing::pattern_bytes(10, 19), 1);
  peer_->put_object("alice/large", testing::pattern_bytes(MiB, 20), 2);
  ClientResult<StatOk> small = zembo_core::Err{ClientError::protocol_violation("not run")};
  ClientResult<StatOk> large = small;
  std::thread a([&] { small = block_on(stat(peer_->control(), "alice/small")); });
  std::thread b([&] { large = block_on(stat(peer_->control(), "alice/large")); });
  a.join();
  b.join();
  ASSERT_TRUE(small.ok()) << small.error().to_string();
  ASSERT_TRUE(large.ok()) << large.error().to_string();
  EXPECT_EQ(*small, (StatOk{10, 1, DurabilityClass::Cached}));
  EXPECT_EQ(*large, (StatOk{MiB, 2, DurabilityClass::Cached}));
  EXPECT_EQ(requests_of<Stat>(*peer_).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Quic, ConcurrentRequests, ::testing::Values(PeerKind::Quic), testing::peer_only);

// ---- answers left unread ----

// Chunk answers that a client asked for and does not read yet (a download whose caller stopped
// polling, the next chunk asked for ahead) must not hold the connection's flow-control credit that
// the other streams need: each is bounded by its own stream window, and the connection's credit for
// its bytes comes back as they arrive. Sixteen unread 4 MiB answers hold more than the client's
// largest connection window; a download and a stat must still go through beside them.
class UnreadAnswers : public OverBothPeers<PeerKind> {};

TEST_P(UnreadAnswers, LeaveTheConnectionToADownloadAndAStat) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto big = testing::pattern_bytes(64 * MiB, 31);
  peer_->put_object("alice/big", big, 1);
  const auto ten = testing::pattern_bytes(10 * MiB, 32);
  peer_->put_object("alice/ten", ten, 2);
  const auto chunks = zembo_core::chunks_from_bytes(big);
  ASSERT_EQ(chunks.size(), 16u);

  std::vector<BiStream> unread;
  for (const auto& c : chunks) {
    auto s = block_on(peer_->link().transport.open_bi());
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(block_on(send_message(*s->send, ChunkGet{c.hash})).ok());
    ASSERT_TRUE(block_on(s->send->finish()).ok());
    unread.push_back(std::move(s).value());
  }
  testing::finishes_within(std::chrono::seconds(60), "a download and a stat beside unread answers", [&] {
    auto got = block_on(get_file(peer_->link(), "alice/ten", local("ten"), nullptr));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(testing::read_file(local("ten")), ten);
    auto st = block_on(stat(peer_->control(), "alice/big"));
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(st->size, 64 * MiB);
  });
  // The answers waited whole.
  for (size_t i = 0; i < chunks.size(); ++i) {
    std::vector<uint8_t> header(CHUNK_HEADER_LEN), data(chunks[i].len);
    ASSERT_TRUE(block_on(unread[i].recv->read_exact(header)).ok());
    ASSERT_TRUE(block_on(unread[i].recv->read_exact(data)).ok());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), big.begin() + long(chunks[i].offset))) << "chunk " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Quic, UnreadAnswers, ::testing::Values(PeerKind::Quic), testing::peer_only);

// ---- a server that closes the connection with its reason ----

// A server that turns a client away (too busy, signed in too late) closes the connection at
// application level with a code and a reason. The request under way, and every request after it,
// must report that close, "closed by peer: error N: reason", not a bare "connection lost": it is the
// only word the user gets of why.
TEST(ServerClose, ItsReasonReachesTheRequestUnderWayAndEveryLaterOne) {
  const std::string why = "server busy: 64 connections from this address";
  testing::QuicTestPeer peer([&](const Message& m) -> std::vector<testing::PeerAction> {
    if (std::holds_alternative<Hello>(m)) return {testing::PeerAction::send(HelloAck{0, {}, 4})};
    return {testing::PeerAction::close(0x5a10, why)};
  });
  auto client = testing::sign_in(peer.server());
  const std::string expected = "i/o: closed by peer: error 23056: " + why;
  auto st = block_on(stat(client->control(), "alice/x"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), expected);
  EXPECT_TRUE(client->is_closed());
  auto later = block_on(stat(client->control(), "alice/x"));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().to_string(), expected);
  testing::TempDir dir;
  auto down = block_on(get_file(client->link(), "alice/x", dir.file("never"), nullptr));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().to_string(), expected);
}

// ---- a control stream cut inside an exchange ----

struct CutCase {
  const char* name;
  Fault fault;
  std::string (*text)();
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class ControlCut : public OverBothPeers<std::tuple<PeerKind, CutCase>> {};

TEST_P(ControlCut, ClosesTheConnectionSoNoLaterRequestTakesAnOldAnswer) {
  const CutCase& c = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(start(c.fault));
  peer_->put_object("alice/x", testing::pattern_bytes(100, 17), 42);
  auto st = block_on(stat(peer_->control(), "alice/x"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), c.text());
  // Closing is posted to the transport's thread; it is visible shortly after the failure.
  for (int i = 0; i < 5000 && !peer_->is_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(peer_->is_closed());
  auto later = block_on(stat(peer_->control(), "alice/x"));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().to_string(), "i/o: connection lost");
  EXPECT_EQ(requests_of<Stat>(*peer_).size(), 1u) << "nothing more is sent on a closed connection";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlCut,
    ::testing::Combine(
        testing::kBothPeers,
        ::testing::Values(CutCase{"FinishedInsteadOfAnswering", Fault::ControlFinish,
                                  [] { return std::string("stream closed"); }},
                          CutCase{"CutInsideTheAnswerFrame", Fault::ControlCutInFrame,
                                  [] {
                                    const size_t body = encode_frame(StatOk{100, 42, DurabilityClass::Cached}).size();
                                    return "i/o: stream finished early (" + std::to_string(body / 2) + " bytes read)";
                                  }})),
    testing::case_and_peer<CutCase>);

}  // namespace
}  // namespace zembo_proto
