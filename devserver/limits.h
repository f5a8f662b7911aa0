// What keeps one peer, one address or one account from taking the devserver away from everyone
// else: places counted per key, the wait that failed password and photo checks impose before the
// next one, and the pool that runs those checks taking addresses in turn.
//
// Every class here is thread-safe. Times are monotonic nanoseconds, passed in by the caller.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zembo_devserver {

// The source that per-address limits count against: one IPv4 address (IPv4-mapped ones included),
// or the /64 prefix of an IPv6 address, as one host or site is normally given a whole /64.
struct PeerKey {
  std::array<uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d; IPv6 with its last 8 bytes zero

  static PeerKey of(const sockaddr_storage& address);
  // "192.0.2.7", "2001:db8::/64"; for logs and tests.
  std::string text() const;
  auto operator<=>(const PeerKey&) const = default;
};

struct PeerKeyHash {
  size_t operator()(const PeerKey& k) const;
};

// Places taken per key against one limit per key, e.g. the connections of one address that have
// not signed in yet. Holds an entry only for keys that hold a place.
template <class Key, class Hash = std::hash<Key>>
class PlaceCounter {
 public:
  explicit PlaceCounter(size_t limit) : limit_(limit) {}
  // False, taking nothing, when key already holds `limit` places.
  bool take(const Key& key) {
    std::lock_guard<std::mutex> l(mu_);
    size_t& n = held_[key];
    if (n >= limit_) {
      if (n == 0) held_.erase(key);
      return false;
    }
    ++n;
    return true;
  }
  // Gives back one place that take() gave key.
  void give_back(const Key& key) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = held_.find(key);
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
  }
  size_t held(const Key& key) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = held_.find(key);
    return it == held_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  const size_t limit_;
  std::unordered_map<Key, size_t, Hash> held_;
};

struct BackoffOptions {
  uint32_t free_failures = 3;                   // failed checks that impose no wait (typing mistakes)
  uint64_t base_ns = 1'000'000'000;             // the wait after the first failure beyond those; 0: none
  uint64_t max_ns = 60ull * 1'000'000'000;      // waits double up to this
  size_t max_records = 16384;                   // per table; the oldest records go first beyond it
};

// Failed checks of guessable secrets (passwords, recovery-photo hashes), per source address and per
// account, and the wait they impose before that address's or account's next check: none for the
// first `free_failures`, then `base_ns` doubling with each failure up to `max_ns`. A check asked for
// during a wait is refused at once, without the key derivation, so a flood costs the server nothing
// and learns nothing. A record is forgotten once it has been quiet for `max_ns` after its wait.
//
// An account's failures hold back the addresses they came from. When they came from more than one
// address (guessing spread over addresses), they hold back every address except those the account
// has signed in from before: a known address's sign-in is never slowed by others' failures. An
// account is named by the e-mail address it is signed in with, lower-cased, whether or not it exists.
class SignInBackoff {
 public:
  enum class Hold { None, Address, Account };
  struct Verdict {
    Hold hold = Hold::None;
    uint64_t until_ns = 0;  // when the wait ends; 0 with Hold::None
  };

  explicit SignInBackoff(BackoffOptions options) : options_(options) {}

  // Whether a check for account from peer may run at now.
  Verdict check(const PeerKey& peer, const std::string& account, uint64_t now);
  // A check for account from peer failed at now.
  void failed(const PeerKey& peer, const std::string& account, uint64_t now);
  // A sign-in to account from peer succeeded at now (by any credential): peer is known for account.
  void succeeded(const PeerKey& peer, const std::string& account, uint64_t now);

 private:
  struct Record {
    uint32_t failures = 0;
    uint64_t until = 0;        // end of the current wait
    PeerKey first_peer;        // accounts: the address of the first failure
    bool many_peers = false;   // accounts: failures came from more than one address
  };
  uint64_t wait_after(uint32_t failures) const;
  bool live(const Record& r, uint64_t now) const { return now < r.until + options_.max_ns; }
  template <class Map>
  void make_room(Map& m, uint64_t now);

  const BackoffOptions options_;
  std::mutex mu_;
  std::unordered_map<PeerKey, Record, PeerKeyHash> by_peer_;
  std::unordered_map<std::string, Record> by_account_;
  std::map<std::pair<std::string, PeerKey>, uint64_t> known_;  // -> time of the last sign-in
};

// A fixed number of threads of its own for costly checks, running at most one job per key at a
// time and taking the keys that have jobs waiting in turn: a key with many jobs queued delays
// another key's job by none of them, as long as fewer keys than threads are busy.
class FairPool {
 public:
  // run true: do the work. run false: the pool is stopping; answer at once without the work.
  using Job = std::function<void(bool run)>;

  explicit FairPool(size_t threads);
  ~FairPool();  // shutdown()
  FairPool(const FairPool&) = delete;
  FairPool& operator=(const FairPool&) = delete;

  // Queues job under key; after shutdown() it is called at once with false.
  void submit(const PeerKey& key, Job job);
  // Lets the running jobs finish, calls every queued one with false and joins the threads. Must not
  // be called from a job. Idempotent.
  void shutdown();

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::unordered_map<PeerKey, std::deque<Job>, PeerKeyHash> queued_;  // keys with jobs waiting
  std::unordered_set<PeerKey, PeerKeyHash> running_;                  // keys with a job running
  std::deque<PeerKey> turn_;  // keys with jobs waiting and none running, in the order they are served
  std::vector<std::thread> threads_;
};

}  // namespace zembo_devserver
