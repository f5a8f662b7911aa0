// The devserver's fairness pieces on their own, with a clock the test moves: which addresses count
// as one, the sign-in waits and whom they hold back, and the pool that takes addresses in turn.
#include "devserver/limits.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace zembo_devserver {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;

sockaddr_storage address(const char* text) {
  sockaddr_storage a{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
    v6->sin6_family = AF_INET6;
  }
  return a;
}

PeerKey peer(const char* text) { return PeerKey::of(address(text)); }

TEST(PeerKeyTest, OneKeyPerIPv4AddressAndPerIPv6Slash64) {
  struct Case {
    const char *a, *b;
    bool same;
    const char* text_of_a;
  } cases[] = {
      {"127.0.0.1", "::ffff:127.0.0.1", true, "127.0.0.1"},
      {"127.0.0.1", "127.0.0.2", false, "127.0.0.1"},
      {"2001:db8::1", "2001:db8::2:3", true, "2001:db8::/64"},
      {"2001:db8::1", "2001:db8:0:1::1", false, "2001:db8::/64"},
      {"::1", "::2", true, "::/64"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.2", false, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(peer(c.a) == peer(c.b), c.same);
    EXPECT_EQ(PeerKeyHash()(peer(c.a)) == PeerKeyHash()(peer(c.b)), c.same);
    EXPECT_EQ(peer(c.a).text(), c.text_of_a);
  }
}

TEST(PlaceCounterTest, EachKeyHasItsOwnLimitAndGetsItsPlacesBack) {
  PlaceCounter<std::string> places(2);
  EXPECT_TRUE(places.take("a"));
  EXPECT_TRUE(places.take("a"));
  EXPECT_FALSE(places.take("a"));
  EXPECT_TRUE(places.take("b"));
  EXPECT_EQ(places.held("a"), 2u);
  places.give_back("a");
  EXPECT_TRUE(places.take("a"));
  EXPECT_FALSE(places.take("a"));
  places.give_back("b");
  EXPECT_EQ(places.held("b"), 0u);
}

BackoffOptions options(uint32_t free_failures, uint64_t base_ns, uint64_t max_ns, size_t max_records = 16384) {
  return BackoffOptions{free_failures, base_ns, max_ns, max_records};
}

// The wait after each failure: none for the free ones, then doubling from the base up to the cap.
TEST(SignInBackoffTest, WaitsDoubleAfterTheFreeFailuresUpToTheCap) {
  SignInBackoff backoff(options(3, kSecond, 8 * kSecond));
  const PeerKey p = peer("192.0.2.1");
  const uint64_t expected_wait[] = {0, 0, 0, 1, 2, 4, 8, 8, 8};
  uint64_t now = 1000 * kSecond;
  for (size_t i = 0; i < std::size(expected_wait); ++i) {
    SCOPED_TRACE("failure " + std::to_string(i + 1));
    ASSERT_EQ(backoff.check(p, "a@example.org", now).hold, SignInBackoff::Hold::None);
    backoff.failed(p, "a@example.org", now);
    auto v = backoff.check(p, "a@example.org", now);
    if (expected_wait[i] == 0) {
      EXPECT_EQ(v.hold, SignInBackoff::Hold::None);
    } else {
      EXPECT_EQ(v.hold, SignInBackoff::Hold::Address);
      EXPECT_EQ(v.until_ns, now + expected_wait[i] * kSecond);
      EXPECT_NE(backoff.check(p, "a@example.org", v.until_ns - 1).hold, SignInBackoff::Hold::None);
    }
    now += expected_wait[i] * kSecond;  // the next check comes as soon as the wait is over
  }
  // Quiet for the longest wait after the last one: everything is forgotten, the free failures too.
  now += 8 * kSecond;
  for (int i = 0; i < 3; ++i) backoff.failed(p, "a@example.org", now);
  EXPECT_EQ(backoff.check(p, "a@example.org", now).hold, SignInBackoff::Hold::None);
}

// Whom the failures of one address, or of several, hold back. The account is held for the addresses
// its failures came from, and for every address it was never signed in from once they came from
// more than one; never for an address it was signed in from.
TEST(SignInBackoffTest, FailuresHoldBackTheirAddressAndSpreadOnesTheUnknownAddresses) {
  const uint64_t now = 1000 * kSecond;
  const PeerKey attacker = peer("192.0.2.66"), second = peer("192.0.2.67");
  const PeerKey known = peer("198.51.100.1"), fresh = peer("198.51.100.2");
  using H = SignInBackoff::Hold;
  struct Case {
    const char* what;
    std::vector<PeerKey> failing;  // one failure each, in this order, on alice
    PeerKey asking;
    std::string account;
    H expected;
    uint64_t wait_s;  // from the failures to the end of the wait that holds
  } cases[] = {
      {"the failing address, for the account", {attacker}, attacker, "alice@example.org", H::Address, 4},
      {"the failing address, for another account", {attacker}, attacker, "bob@example.org", H::Address, 4},
      {"another address, one attacker", {attacker}, fresh, "alice@example.org", H::None, 0},
      {"a known address, one attacker", {attacker}, known, "alice@example.org", H::None, 0},
      {"another address, two attackers", {attacker, second}, fresh, "alice@example.org", H::Account, 8},
      {"a known address, two attackers", {attacker, second}, known, "alice@example.org", H::None, 0},
      {"another address, another account, two attackers", {attacker, second}, fresh, "bob@example.org", H::None, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SignInBackoff backoff(options(0, 4 * kSecond, 60 * kSecond));
    backoff.succeeded(known, "alice@example.org", now - kSecond);
    for (const auto& p : c.failing) backoff.failed(p, "alice@example.org", now);
    auto v = backoff.check(c.asking, c.account, now + kSecond);
    EXPECT_EQ(v.hold, c.expected);
    EXPECT_EQ(v.until_ns, c.wait_s ? now + c.wait_s * kSecond : 0);
  }
}

TEST(SignInBackoffTest, NoBaseMeansNoWait) {
  SignInBackoff backoff(options(0, 0, 60 * kSecond));
  for (int i = 0; i < 20; ++i) backoff.failed(peer("192.0.2.1"), "a@example.org", kSecond);
  EXPECT_EQ(backoff.check(peer("192.0.2.1"), "a@example.org", kSecond).hold, SignInBackoff::Hold::None);
}

// Failures from ever new addresses and names do not grow the tables beyond their bound: the records
// that go first are those whose wait ends first.
TEST(SignInBackoffTest, TablesKeepTheirBound) {
  SignInBackoff backoff(options(0, kSecond, 60 * kSecond, /*max_records=*/2));
  const uint64_t now = 1000 * kSecond;
  backoff.failed(peer("192.0.2.1"), "a@example.org", now);
  backoff.failed(peer("192.0.2.2"), "b@example.org", now + 1);
  backoff.failed(peer("192.0.2.3"), "c@example.org", now + 2);
  EXPECT_EQ(backoff.check(peer("192.0.2.1"), "", now + 3).hold, SignInBackoff::Hold::None);
  EXPECT_EQ(backoff.check(peer("192.0.2.2"), "", now + 3).hold, SignInBackoff::Hold::Address);
  EXPECT_EQ(backoff.check(peer("192.0.2.3"), "", now + 3).hold, SignInBackoff::Hold::Address);
}

// A job that waits until the test lets it go, and tells when it started.
struct Gate {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
};

bool wait_for(std::future<void>& f, int ms = 5000) {
  return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

// One address with many jobs waiting holds one thread; another address's job runs at once on the
// other, ahead of everything the first one queued.
TEST(FairPoolTest, AKeyWithManyJobsDelaysNoOtherKey) {
  FairPool pool(2);
  const PeerKey busy = peer("192.0.2.66"), other = peer("198.51.100.1");
  std::atomic<int> running_busy{0}, most_busy{0}, busy_done{0};
  Gate first;
  auto first_started = first.started.get_future();
  pool.submit(busy, [&](bool) {
    first.started.set_value();
    first.released.wait();
    busy_done++;
  });
  ASSERT_TRUE(wait_for(first_started));
  for (int i = 0; i < 8; ++i) {
    pool.submit(busy, [&](bool) {
      int now = ++running_busy;
      int seen = most_busy.load();
      while (now > seen && !most_busy.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running_busy;
      busy_done++;
    });
  }
  std::promise<void> other_ran;
  auto other_done = other_ran.get_future();
  pool.submit(other, [&](bool run) {
    EXPECT_TRUE(run);
    other_ran.set_value();
  });
  EXPECT_TRUE(wait_for(other_done)) << "the other address waited behind the busy one";
  EXPECT_EQ(busy_done.load(), 0);
  first.release.set_value();
  for (int i = 0; i < 500 && busy_done.load() < 9; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(busy_done.load(), 9);
  EXPECT_EQ(most_busy.load(), 1) << "one address ran two jobs at once";
}

// Keys with jobs waiting are served one job each in turn, not one key's queue after another's.
TEST(FairPoolTest, WaitingKeysTakeTurns) {
  FairPool pool(1);
  Gate hold;
  auto held = hold.started.get_future();
  pool.submit(peer("10.0.0.9"), [&](bool) {
    hold.started.set_value();
    hold.released.wait();
  });
  ASSERT_TRUE(wait_for(held));
  std::mutex mu;
  std::string order;
  for (const char* who : {"a", "a", "a", "b", "b", "c"}) {
    PeerKey k = peer(who[0] == 'a' ? "10.0.0.1" : who[0] == 'b' ? "10.0.0.2" : "10.0.0.3");
    pool.submit(k, [&, who](bool) {
      std::lock_guard<std::mutex> l(mu);
      order += who;
    });
  }
  hold.release.set_value();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (order.size() == 6) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(order, "abcaba");
}

// Stopping lets the running job finish and answers the queued ones (and later ones) without running
// them, so that nobody waiting for an answer waits forever.
TEST(FairPoolTest, ShutdownAnswersQueuedJobsWithoutRunningThem) {
  auto pool = std::make_unique<FairPool>(1);
  Gate hold;
  auto held = hold.started.get_future();
  std::atomic<bool> running_finished{false};
  pool->submit(peer("10.0.0.1"), [&](bool run) {
    EXPECT_TRUE(run);
    hold.started.set_value();
    hold.released.wait();
    running_finished = true;
  });
  ASSERT_TRUE(wait_for(held));
  std::atomic<int> ran{0}, answered{0};
  for (int i = 0; i < 3; ++i) pool->submit(peer("10.0.0.2"), [&](bool run) { (run ? ran : answered)++; });
  std::thread stopper([&] { pool->shutdown(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  hold.release.set_value();
  stopper.join();
  EXPECT_TRUE(running_finished.load());
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(answered.load(), 3);
  pool->submit(peer("10.0.0.3"), [&](bool run) { (run ? ran : answered)++; });
  EXPECT_EQ(answered.load(), 4);
}

}  // namespace
}  // namespace zembo_devserver
