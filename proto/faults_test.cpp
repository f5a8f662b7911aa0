// The request layer against a peer that breaks the protocol in one chosen way, over loopback QUIC,
// for what only that peer plays: acknowledged classes, paged listings, concurrent requests and a
// control stream cut inside an exchange. Transfers, folders and renames run against both peers in
// transfers_test.cpp.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "proto/client.h"
#include "proto/files.h"
#include "proto/frame.h"
#include "proto/requests.h"
#include "proto/testing/fault_peer.h"
#include "proto/testing/peer_under_test.h"
#include "proto/testing/scratch.h"

namespace zembo_proto {
namespace {

using testing::Fault;
using testing::FaultPeer;
using testing::FaultPeerOptions;

constexpr uint64_t MiB = 1024 * 1024;

// A peer with one fault, a client signed in to it, and a folder for local files.
class FaultTest : public ::testing::Test {
 protected:
  void start(FaultPeerOptions options) {
    peer_ = std::make_unique<FaultPeer>(std::move(options));
    client_ = testing::sign_in(peer_->server());
  }
  void start(Fault fault, uint32_t after = 0) {
    FaultPeerOptions o;
    o.fault = fault;
    o.fault_after = after;
    start(std::move(o));
  }

  void expect_usable() { EXPECT_EQ(testing::unusable_because(client_->control(), client_->is_closed()), ""); }

  // The messages of kind T that the peer has received on the control stream.
  template <class T>
  std::vector<T> received_of() const {
    std::vector<T> out;
    for (const Message& m : peer_->received()) {
      if (auto* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }

  std::string local(const std::string& name) const { return dir_.file(name); }

  testing::TempDir dir_;
  std::unique_ptr<FaultPeer> peer_;
  std::unique_ptr<ZemboClient> client_;
};

// The class the peer acknowledges with shows in the upload's summary and in stat, in its text form.
TEST_F(FaultTest, TheAcknowledgedClassShowsAsItsText) {
  const std::pair<DurabilityClass, std::string> cases[] = {{DurabilityClass::Cached, "cached"},
                                                           {DurabilityClass::RamReplicated, "ram-replicated"},
                                                           {DurabilityClass::Wal, "wal"},
                                                           {DurabilityClass::Durable, "durable"}};
  testing::write_file(local("small"), testing::pattern_bytes(1000, 22));
  for (const auto& [cls, text] : cases) {
    FaultPeerOptions o;
    o.durability = cls;
    ASSERT_NO_FATAL_FAILURE(start(o));
    auto sent = block_on(put_file(client_->link(), local("small"), "alice/small", nullptr));
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    EXPECT_EQ(sent->durabilityClass, text);
    auto st = block_on(stat(client_->control(), "alice/small"));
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

class Listing : public FaultTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(Listing, FollowsCursorsToTheEnd) {
  const ListCase& c = GetParam();
  FaultPeerOptions o;
  o.fault = c.fault;
  o.list_page_size = c.page_size;
  ASSERT_NO_FATAL_FAILURE(start(o));
  for (const char* k : {"alice/a", "alice/b", "alice/c", "alice/d", "alice/e", "bob/x"}) peer_->put_object(k, {1});
  auto keys = block_on(list(client_->control(), c.prefix));
  if (c.error.empty()) {
    ASSERT_TRUE(keys.ok()) << keys.error().to_string();
    EXPECT_EQ(*keys, c.keys);
  } else {
    ASSERT_FALSE(keys.ok());
    EXPECT_EQ(keys.error().to_string(), c.error);
  }
  // Every request carries the prefix unchanged, and each later one the cursor of the answer before.
  const auto lists = received_of<List>();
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
    ::testing::Values(ListCase{"OnePage", 1000, Fault::None, "alice/", kAliceKeys, "", 1},
                      ListCase{"PagesOfTwo", 2, Fault::None, "alice/", kAliceKeys, "", 3},
                      ListCase{"PagesOfOne", 1, Fault::None, "alice/", kAliceKeys, "", 5},
                      ListCase{"Nothing", 2, Fault::None, "carol/", {}, "", 1},
                      ListCase{"ErrorOnSecondPage", 2, Fault::ListErrorOnLaterPage, "alice/", kAliceKeys,
                               "server error 503: page lost", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, TwoStatsStartedTogetherEachGetTheirOwnAnswer) {
  ASSERT_NO_FATAL_FAILURE(start(Fault::None));
  peer_->put_object("alice/small", testing::pattern_bytes(10, 19), 1);
  peer_->put_object("alice/large", testing::pattern_bytes(MiB, 20), 2);
  ClientResult<StatOk> small = zembo_core::Err{ClientError::protocol_violation("not run")};
  ClientResult<StatOk> large = small;
  std::thread a([&] { small = block_on(stat(client_->control(), "alice/small")); });
  std::thread b([&] { large = block_on(stat(client_->control(), "alice/large")); });
  a.join();
  b.join();
  ASSERT_TRUE(small.ok()) << small.error().to_string();
  ASSERT_TRUE(large.ok()) << large.error().to_string();
  EXPECT_EQ(*small, (StatOk{10, 1, DurabilityClass::Cached}));
  EXPECT_EQ(*large, (StatOk{MiB, 2, DurabilityClass::Cached}));
  EXPECT_EQ(received_of<Stat>().size(), 2u);
}

// ---- a control stream cut inside an exchange ----

struct CutCase {
  const char* name;
  Fault fault;
  std::string (*text)();
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class ControlCut : public FaultTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(ControlCut, ClosesTheConnectionSoNoLaterRequestTakesAnOldAnswer) {
  const CutCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(c.fault));
  peer_->put_object("alice/x", testing::pattern_bytes(100, 17), 42);
  auto st = block_on(stat(client_->control(), "alice/x"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), c.text());
  // Closing is posted to the transport's thread; it is visible shortly after the failure.
  for (int i = 0; i < 5000 && !client_->is_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(client_->is_closed());
  auto later = block_on(stat(client_->control(), "alice/x"));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().to_string(), "i/o: connection lost");
  EXPECT_EQ(received_of<Stat>().size(), 1u) << "nothing more is sent on a closed connection";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlCut,
    ::testing::Values(CutCase{"FinishedInsteadOfAnswering", Fault::ControlFinish,
                              [] { return std::string("stream closed"); }},
                      CutCase{"CutInsideTheAnswerFrame", Fault::ControlCutInFrame,
                              [] {
                                const size_t body = encode_frame(StatOk{100, 42, DurabilityClass::Cached}).size();
                                return "i/o: stream finished early (" + std::to_string(body / 2) + " bytes read)";
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembo_proto
