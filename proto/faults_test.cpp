// The requests besides transfers against both peers, the in-memory one and the one over loopback
// QUIC: acknowledged classes, paged listings and a control stream cut inside an exchange, and two
// requests under way at once over QUIC. Transfers, folders and renames are in transfers_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "proto/files.h"
#include "proto/frame.h"
#include "proto/requests.h"
#include "proto/testing/over_both_peers.h"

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
